// What every part of the program shares: its name and version, the exit codes, and how
// an error line is written.
#pragma once

#include <string>

namespace app {

// Exit codes of the headless runs and of --list.
enum ExitCode {
    kExitOk = 0,
    kExitSetup = 1,         // usage, scenario file, backend or unexpected failure
    kExitNoDevice = 2,      // "No device found" (--list: no converter)
    kExitNotCompatible = 3, // "Device not compatible"
    kExitUpload = 4,        // "-> Boot" did not put the board into upload mode
    kExitHandoff = 5,       // the board is in upload mode; the command after -- failed
    kExitSomeBoards = 6,    // --wait: some boards did not reach what was asked
};

extern const char* const kAppName;
extern const char* const kVersion;

// Every error line starts with the program's name (written with the run's report).
void Fail(const std::string& text);

} // namespace app
