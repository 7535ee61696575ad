// Program start: the command line's rules, --list and the runs without the window.
// Nothing here needs a toolkit; the window is started through a function the
// executable hands in.
#pragma once

#include "app/options.h"
#include "app/program.h"
#include "app/session.h"

#include <string>

namespace app {

// Reads the options of argv and checks them, answers --help and --version, installs
// the trace sink and the backend. Returns -1 to go on, else the exit code, after
// printing why.
int Prepare(int argc, char** argv, Session& session);

// --list, or Init (and "-> Boot") without the window, as the session asks.
int RunWithoutWindow(const Session& session);

// Shows the window, as the whole rest of the program; returns the exit code.
using WindowStart = int (*)(int& argc, char** argv);

// The whole program: the window through `start` when it is wanted and there is a
// display to show it on, else the runs without it.
int Run(int& argc, char** argv, WindowStart start);

} // namespace app
