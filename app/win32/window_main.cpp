// r62-update-window.exe: r62-update with its native window, which r62-update.exe starts
// beside it when the window is wanted.
#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "app/win32/arguments.h"
#include "app/win32/window.h"

#include <string>
#include <vector>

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

} // namespace

int main() {
    app::BinaryStandardStreams();
    std::vector<std::string> args = app::Utf8Arguments();
    std::vector<char*> argv = app::ArgvOf(args);
    int argc = int(args.size());
    app::HandleInterrupts();
    return app::FinishOutput(app::Run(argc, argv.data(), RunWindow));
}
