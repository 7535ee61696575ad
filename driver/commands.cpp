// Value and EEPROM commands.
#include "driver/format.h"
#include "driver/frame.h"
#include "driver/vazez8.h"

#include "link/d2xx_unit.h"
#include "platform/win_names.h"
#include "trace/trace.h"

#include <algorithm>
#include <cstring>

namespace {

// Puts ReplyTimeout back on every way out.
class TimeoutRestore {
  public:
    // Construct it before changing the timeout: the value held at that moment is the one put back,
    // and the referenced variable must outlive this object.
    explicit TimeoutRestore(int32_t& timeout) : timeout_(timeout), saved_(timeout) {}
    ~TimeoutRestore() { timeout_ = saved_; }

  private:
    int32_t& timeout_;
    int32_t saved_;
};

} // namespace

// Returns count on success, -1 when the frame was not fully sent, -2 for a short reply and -3 for
// a wrong echo; buffer must have room for count bytes.
int32_t TVAZEZ8::Read_Eeprom(uint8_t address, int32_t count, void* buffer) {
    CommandScope command;
    Flush_Input();
    LayFrame({kCmdEepromRead, address, static_cast<uint8_t>(count & 0xFF), 0xFF});
    ExpectedLength = count + 2;
    if (Send_Frame(4) != 4) return -1;
    Sleep(200);
    int32_t n;
    {
        TimeoutRestore restore(ReplyTimeout);
        ReplyTimeout = 450;
        n = Wait_Reply();
    }
    if (n < ExpectedLength) {
        Trace(StrFormat("Read_Eeprom: err nb octet re\xe7u %d/%d", n, ExpectedLength));
        return -2;
    }

    // The acquisition worker reads into InBuffer under the same lock, so the check, the move and
    // the copy must stay within one hold.
    LinkGuard g(LinkMutex());
    // Data bytes that fit in InBuffer after the echo.
    const size_t data =
        static_cast<size_t>(std::clamp<int32_t>(count, 0, int32_t(kLinkBufferSize) - 4));
    if (n == 13) {
        // The reply is taken to start three bytes late. Over USB the wait stored only
        // ExpectedLength bytes: fetch the rest, still queued, so the move sees them.
        if (ExpectedLength >= 0 && ExpectedLength < 13)
            Link().FetchMore(static_cast<size_t>(ExpectedLength), 13 - ExpectedLength);
        // With a count of 8, nine bytes move: the echo from offset 3 to 0 and the data from 4..11
        // to 1..8.
        for (size_t i = 0; i <= data; ++i) InBuffer[i] = InBuffer[i + 3];
    }
    if (InBuffer[0] == kCmdEepromRead) {
        if (data > 0) std::memcpy(buffer, InBuffer + 1, data);
        return count;
    }
    if (TraceListening()) {
        size_t shown = std::min<size_t>(static_cast<size_t>(std::max(n, 0)), kLinkBufferSize);
        // Kept from one dump to the next: a line can reach 256 KiB.
        thread_local std::string line;
        line = "Read_Eeprom: err trame reponse.  ";
        AppendByteDump(line, InBuffer, shown);
        Trace(line);
    }
    return -3;
}

// Index 3 goes out as 4. The value comes back high byte first: 1 and 19 give 275, which
// Identify_Board shows as firmware 1.19. Failures are negative, so they cannot collide with 0 to
// 65535.
int32_t TVAZEZ8::Read_Value(uint8_t index) {
    CommandScope command;
    Link().PurgeTx();
    LayFrame({kCmdValueRead, static_cast<uint8_t>(index + 1), 0xFF});
    ExpectedLength = 4;
    if (Send_Frame(3) != 3) return -1;
    if (Wait_Reply() < 4) return -2;
    LinkGuard g(LinkMutex());
    if (InBuffer[0] == kCmdValueRead && InBuffer[3] == 0xFF) return InBuffer[1] * 256 + InBuffer[2];
    return -3;
}

// A return of 1 means three reply bytes arrived; their content is not compared.
int32_t TVAZEZ8::Write_Value(uint8_t index, uint16_t value) {
    CommandScope command;
    LayFrame({kCmdValueWrite, static_cast<uint8_t>(index + 1), static_cast<uint8_t>(value >> 8),
              static_cast<uint8_t>(value & 0xFF), 0xFF});
    ExpectedLength = 3;
    if (Send_Frame(5) != 5) return -1;
    if (Wait_Reply() < 3) return -2;
    return 1;
}

// Passing -1 for an expected value skips its comparison.
int32_t TVAZEZ8::Check_Config(int32_t expected_type, int32_t expected_first_byte) {
    uint8_t block[8] = {};
    if (Read_Eeprom(8, 8, block) <= 0) return -24;
    // Stored before the comparisons, so a board rejected by type still leaves its type here.
    BoardType = block[2];
    if (expected_type != -1 && expected_type != block[2]) return -10;
    int32_t result = 1;
    if (expected_first_byte != -1 && expected_first_byte != block[0]) result = -9;
    if (block[7] != 1) Trace(" mode recadrage OFF");
    return result;
}
