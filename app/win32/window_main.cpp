// r62-update-window.exe: r62-update with its native window, which r62-update.exe starts
// beside it when the window is wanted.
#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "app/win32/arguments.h"
#include "app/win32/window.h"

#include <string>
#include <vector>
#include <windows.h>

namespace {

// The window, as the rest of the program. Qt's options are read and passed over; there
// is no --screenshot here.
int RunWindow(int& argc, char** argv) {
    app::Session session;
    const int code = app::Prepare(argc, argv, session);
    if (code >= 0) return code;
    const app::Options& options = session.options;
    if (!options.WindowWanted()) return app::RunWithoutWindow(session);
    if (options.screenshot > 0) {
        app::Fail("--screenshot is not available on Windows");
        return app::kExitSetup;
    }
    app::Win32Window window;
    std::string why;
    if (!window.Create(why)) {
        app::Fail("cannot make the window: " + why + "; --init and --boot run without the window");
        return app::kExitSetup;
    }
    platform::ScopedUiHooks hooks(window.Hooks());
    window.Show();
    return window.Run();
}

// Started from the Start menu or Explorer, the program has no standard error, and what it
// says there (a converter library that cannot be loaded, say) would be lost. It runs itself
// again with its output in a file of its own, and shows it in a box when the run fails.
// Returns -1 when it cannot.
int RunWithErrorsInBox() {
    wchar_t dir[MAX_PATH + 1] = {}, name[MAX_PATH + 1] = {};
    if (!::GetTempPathW(MAX_PATH + 1, dir) || !::GetTempFileNameW(dir, L"r62", 0, name)) return -1;
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE file = ::CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), DWORD(self.size())));
    std::wstring line = ::GetCommandLineW();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION child = {};
    if (self.empty() || !::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &child)) {
        ::CloseHandle(file);
        return -1;
    }
    ::CloseHandle(child.hThread);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = app::kExitSetup;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hProcess);
    std::string text;
    if (code != app::kExitOk) {
        ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        char chunk[4096];
        DWORD n = 0;
        while (text.size() < 64 * 1024 && ::ReadFile(file, chunk, sizeof chunk, &n, nullptr) &&
               n > 0)
            text.append(chunk, n);
    }
    ::CloseHandle(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty())
        ::MessageBoxW(nullptr, app::BoxText(text).c_str(), app::Utf16(app::kAppName).c_str(),
                      MB_OK | MB_ICONERROR);
    return int(code);
}

} // namespace

int main() {
    app::BinaryStandardStreams();
    std::vector<std::string> args = app::Utf8Arguments();
    std::vector<char*> argv = app::ArgvOf(args);
    int argc = int(args.size());
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!error || error == INVALID_HANDLE_VALUE) {
        const int code = RunWithErrorsInBox();
        if (code >= 0) return code;
    }
    app::HandleInterrupts();
    return app::FinishOutput(app::Run(argc, argv.data(), RunWindow));
}
