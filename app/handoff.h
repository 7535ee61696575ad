// The hand-off command: the program given after "--" that sends the firmware once the
// board is in upload mode. It runs by its argument vector, never through a shell, and
// learns of the board only through environment variables, so that a converter's texts
// reach it as data.
#pragma once

#include "platform/process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace app {

// What the command is told of the board.
struct HandoffBoard {
    std::string serial;        // the converter's serial number, its bytes as it reports them
    std::string port;          // USB path ("1-3.2"); empty when the backend does not tell
    std::string serial_device; // "/dev/ttyUSB1" or "COM3"; empty when not known
    std::string description;   // the converter's description, its bytes
    int32_t firmware = 0;      // the firmware version word; 0 when it was not read
    unsigned board = 1;        // the board's number in this run, from 1
    std::string run_id;
};

// R62_SERIAL, R62_PORT, R62_SERIAL_DEVICE, R62_DESCRIPTION, R62_FIRMWARE ("1.31", with a
// point whatever the locale; empty when not read), R62_BOARD, R62_STATION (as this
// program was given it, else the host name) and R62_RUN_ID.
platform::Environment HandoffEnvironment(const HandoffBoard& board);

// A new run id: the UTC time, this process's id and the board's number,
// "20261218T061700Z-4242-1".
std::string NewRunId(unsigned board);

// "--then-timeout" seconds, with at most three decimals, more than 0 and at most a day,
// as milliseconds. False when the text is none of that.
bool ParseSeconds(const std::string& text, uint32_t& ms);

// Runs the command for the board, bounded by timeout_ms (platform::kWaitForever: none),
// and prints what came of it on stdout (see HandoffLine).
platform::ProcessEnd RunHandoff(const std::vector<std::string>& command, const HandoffBoard& board,
                                uint32_t timeout_ms);

// "upload command: exit status 0 after 1.25 s", "... killed by signal 9 after ...",
// "... ended after 30 s: --then-timeout=30", "upload command: cannot start: ...".
std::string HandoffLine(const platform::ProcessEnd& end, uint32_t timeout_ms);

// Whether it ran and exited with 0.
inline bool HandoffSucceeded(const platform::ProcessEnd& end) {
    return end.kind == platform::ProcessEnd::Kind::Exited && end.code == 0;
}

} // namespace app
