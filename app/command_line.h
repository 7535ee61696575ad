// Program start: the command line, the window, and the headless runs.
#pragma once

class TForm1;

namespace app {

// Exit codes of the headless runs and of --list.
enum ExitCode {
    kExitOk = 0,
    kExitSetup = 1,         // usage, scenario file, backend or unexpected failure
    kExitNoDevice = 2,      // "No device found" (--list: no converter)
    kExitNotCompatible = 3, // "Device not compatible"
    kExitUpload = 4,        // "-> Boot" did not put the board into upload mode
};

// Runs what the buttons run: Init, and "-> Boot" after it when `boot` is set and Init
// showed the button. Returns the exit code the outcome stands for.
int RunButtons(TForm1& form, bool boot);

// The whole program; returns its exit code.
int Run(int& argc, char** argv);

} // namespace app
