// Stop and upload commands.
#include "driver/format.h"
#include "driver/frame.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"

#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "platform/win_names.h"
#include "trace/trace.h"

#include <algorithm>

namespace {

// Bounds the drain, so a board that keeps sending cannot hold up a stop: five passes pause about
// 500 ms in all.
constexpr int kDrainPasses = 5;

void HaltAcquisition() {
    if (TFTDIThread* thread = AcqThread.load()) thread->Stop_acquisition();
}

} // namespace

// Returns what Send_Frame reported, 11 for a full send, whatever the drain found; -1 also when the
// board is not open.
int32_t TVAZEZ8::Stop_Measure() {
    if (!Opened) return -1;
    CommandScope command;
    if (BoardType == 88) return Stop_Measure_Type88();
    LayFrame({kCmdStop, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF});
    const int32_t result = Send_Frame(11);
    if (WifiMode == 1) {
        Wait_Reply();
        // Left set, the flag would make the first Flush_Input wait for a quiet link, up to about
        // 1300 ms.
        reply_missed_ = false; // what comes of the reply is drained below
    } else {
        HaltAcquisition();
    }
    Measuring = false;
    int passes = 0;
    int32_t n;
    do {
        n = Flush_Input();
        platform::ProcessMessages();
        Sleep(100);
        ++passes;
    } while (n > 0 && passes < kDrainPasses);
    // Takes what arrived during the last pause.
    Flush_Input();
    return result;
}

int32_t TVAZEZ8::Stop_Measure_Type88() {
    // Nesting inside Stop_Measure's scope only raises the count, so ending this one does not wake
    // the worker early.
    CommandScope command;
    LayFrame({kCmdStop88, 0xFF});
    const int32_t result = Send_Frame(2);
    Wait_Reply();
    reply_missed_ = false; // what comes of the reply is drained below
    HaltAcquisition();
    Measuring = false;
    int passes = 0;
    int32_t n;
    do {
        n = Flush_Input();
        if (TraceListening()) {
            Trace("vidage de " + std::to_string(n));
            if (n == 3) {
                std::string line = StrFormat("stop mesure (recu %d): ", n);
                {
                    LinkGuard g(LinkMutex());
                    AppendByteDump(line, InBuffer, 4);
                }
                Trace(line); // off the link lock: a sink may block
            }
        }
        // An empty pass ends the loop, so it skips the pause.
        if (n > 0) {
            platform::ProcessMessages();
            Sleep(100);
        }
        ++passes;
    } while (n > 0 && passes < kDrainPasses);
    return result;
}

int32_t TVAZEZ8::Enter_Upload_Mode() {
    CommandScope command;
    // Bytes left from earlier could otherwise be taken for this reply.
    Flush_Input();
    LayFrame({kCmdUpload, 0xFF});
    const int32_t sent = Send_Frame(2);
    ExpectedLength = 4;
    if (sent != 2) return -1;
    if (Wait_Reply() < 4) return -2;
    // Copied out under the lock so that the trace runs without it.
    bool accepted;
    {
        LinkGuard g(LinkMutex());
        accepted = InBuffer[0] == kCmdUpload && InBuffer[1] == 0;
    }
    if (accepted) {
        Trace("Passage en mode Upload OK");
        return 1;
    }
    Trace(" Passage en mode Upload ECHEC");
    return -3;
}
