/*
 * Gives the driver its starting state, switches the serial line between two presets and looks for
 * the end mark in the acquired stream. A preset reaches the converter in two steps under the link
 * lock: the shared Line values are stored, then the link calls apply them.
 */
#include "driver/vazez8.h"

#include "link/d2xx_unit.h"
#include "trace/trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

std::atomic<TVAZEZ8*> BoardDriver{nullptr};
std::atomic<TFTDIThread*> AcqThread{nullptr};
std::atomic<int> CommandsInFlight{0};

std::string DefaultWifiAddress() {
    // Built on the first call and kept, so a later change of the variable has no effect; an empty
    // variable counts as unset.
    static const std::string address = [] {
        const char* env = std::getenv("R62_WIFI_ADDRESS");
        return std::string(env && *env ? env : "192.168.4.1");
    }();
    return address;
}

TVAZEZ8::TVAZEZ8() : Opened(false), Measuring(false) {
    ReplyTimeout = 150;
    MatrixDim2 = 48;
    MatrixDim1 = 48;
    // Needs both dimensions set first: 48 * 48 gives 2304 cells.
    CellCount = MatrixDim1 * MatrixDim2;
    WifiMode = 0;
    AcqStream = std::make_unique<TMemoryStream>();
    FrameEvent = std::make_unique<TEvent>(false, false, "frame_event");
}

int32_t TVAZEZ8::Set_Line(int32_t mode) {
    std::lock_guard<std::recursive_mutex> lock(LinkMutex());
    if (mode == 1) {
        LineBaud = 115200;
        LineParity = d2xx::FT_PARITY_EVEN;
    } else {
        LineBaud = 2000000;
        LineParity = d2xx::FT_PARITY_NONE;
    }
    LineDataBits = d2xx::FT_BITS_8;
    LineStopBits = d2xx::FT_STOP_BITS_1;
    LineFlow = d2xx::FT_FLOW_NONE;
    Set_Link_Baud();
    Set_Link_Characteristics();
    Set_Link_Flow();
    // Comes last, so that bytes received under the former settings are not taken for input under
    // the new ones.
    Purge_Link_Rx();
    return 1;
}

int32_t TVAZEZ8::Check_Frame_End() {
    TMemoryStream* stream = AcqStream.get();
    if (!stream) return -1;
    int64_t position = stream->Position();
    if (position < 3) return -1;
    uint8_t tail[3] = {};
    // The mark is sought just before the position, not at the stream's end: at position 10, bytes
    // 7 to 9 must all be 0xFF, and the result is 10.
    if (stream->ReadAt(position - 3, tail, 3) != 3) return -1;
    if (tail[0] != 0xFF || tail[1] != 0xFF || tail[2] != 0xFF) return -1;
    char line[96];
    std::snprintf(line, sizeof line, "3x255 ms position %" PRId64 " - size %" PRId64, position,
                  stream->Size());
    Trace(line);
    // Past 2 GiB the position does not fit; the mark is there all the same.
    return int32_t(std::min<int64_t>(position, INT32_MAX));
}
