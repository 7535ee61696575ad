// Windows: Ctrl+C, Ctrl+Break and the console's close come to a console control handler,
// which the system runs on a thread of its own.
#include "app/interrupt.h"

#include "app/command_line.h"

#include <csignal>
#include <string>
#include <windows.h>

namespace app {

namespace {

// The signal number each control event stands for, as the C library numbers them.
int SignalOf(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        return SIGINT;
    case CTRL_BREAK_EVENT:
        return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return SIGTERM;
    }
    return 0;
}

BOOL WINAPI OnControl(DWORD event) {
    const int signal = SignalOf(event);
    if (signal == 0) return FALSE;
    const auto held = CloseForSignal(signal, std::chrono::seconds(1));
    // stderr's stream may be locked by the thread this one stops: the line goes
    // straight to the handle.
    const std::string line = std::string(kAppName) + ": " + InterruptedText(CurrentPhase()) + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), DWORD(line.size()), &written,
                nullptr);
    ::ExitProcess(UINT(128 + signal));
}

} // namespace

void HandleInterrupts() {
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

} // namespace app
