// r62-update on Windows: the command line, and the runs without the window. The window
// is a program of its own, r62-update-window.exe, beside this one.
#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "app/win32/arguments.h"
#include "app/win32/window_process.h"

#include <string>
#include <vector>
#include <windows.h>

namespace {

std::wstring WindowProgram() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()));
        if (n == 0) return L"r62-update-window.exe";
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    self.erase(self.find_last_of(L"\\/") + 1);
    return self + L"r62-update-window.exe";
}

// Starts the window's program with the same arguments and waits for it: its exit code
// is this one's.
int StartWindow(int& argc, char** argv) {
    const std::wstring program = WindowProgram();
    std::wstring line = app::QuotedArgument(program);
    for (int i = 1; i < argc; ++i) line += L" " + app::QuotedArgument(app::Utf16(argv[i]));
    // A GUI program has no standard handles of its own: it writes to this one's, through
    // copies it inherits.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* const standard[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE h = ::GetStdHandle(which[i]);
        HANDLE copy = nullptr;
        if (h && h != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS))
            *standard[i] = copy;
    }
    auto close_copies = [&] {
        for (HANDLE* h : standard)
            if (*h) ::CloseHandle(*h);
    };
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
        const DWORD error = ::GetLastError();
        close_copies();
        app::Fail("cannot start the window: " + app::Utf8(program) + ": error " +
                  std::to_string(error));
        return app::kExitSetup;
    }
    close_copies();
    ::CloseHandle(process.hThread);
    app::SetWindowProcess(process.hProcess, process.dwProcessId);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    app::SetWindowProcess(nullptr, 0);
    DWORD code = app::kExitSetup;
    ::GetExitCodeProcess(process.hProcess, &code);
    // The handle stays open until this program ends: a console event may be using it.
    return int(code);
}

} // namespace

int main() {
    app::BinaryStandardStreams();
    std::vector<std::string> args = app::Utf8Arguments();
    std::vector<char*> argv = app::ArgvOf(args);
    int argc = int(args.size());
    app::HandleInterrupts();
    return app::FinishOutput(app::Run(argc, argv.data(), StartWindow));
}
