// Windows: Ctrl+C, Ctrl+Break and the console's close come to a console control handler,
// which the system runs on a thread of its own.
#include "app/interrupt.h"

#include "app/program.h"
#include "app/report.h"
#include "app/win32/standard_stream.h"
#include "app/win32/window_process.h"

#include <atomic>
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

std::atomic<HANDLE> window_process{nullptr};
std::atomic<DWORD> window_process_id{0};

// Long enough for an operation under way to end: each of the board's waits is bounded.
constexpr DWORD kWindowCloseMs = 10000;

BOOL CALLBACK PostClose(HWND window, LPARAM process_id) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == DWORD(process_id)) ::PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

BOOL WINAPI OnControl(DWORD event) {
    const int signal = SignalOf(event);
    if (signal == 0) return FALSE;
    // The window's program has no console, so the event is this one's to pass on.
    if (HANDLE process = window_process.load())
        CloseWindowProcess(process, window_process_id.load(), kWindowCloseMs);
    const auto held = CloseForSignal(signal, std::chrono::seconds(1));
    // stderr's stream may be locked by the thread this one stops: the line goes
    // straight to the handle.
    const std::string text = InterruptedLine();
    WriteText(::GetStdHandle(STD_ERROR_HANDLE), std::string(kAppName) + ": " + text + "\n");
    // The result, to the record and with --json to stdout.
    const std::string result = InterruptReport(signal, text);
    if (!result.empty()) WriteText(::GetStdHandle(STD_OUTPUT_HANDLE), result);
    ::ExitProcess(UINT(128 + signal));
}

} // namespace

void SetWindowProcess(void* process, unsigned long process_id) {
    window_process_id.store(process_id);
    window_process.store(static_cast<HANDLE>(process));
}

bool CloseWindowProcess(void* process, unsigned long process_id, unsigned long ms) {
    ::EnumWindows(PostClose, LPARAM(process_id));
    if (::WaitForSingleObject(process, ms) == WAIT_OBJECT_0) return true;
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, ms);
    return false;
}

void HandleInterrupts() {
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

} // namespace app
