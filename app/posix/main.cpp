// r62-update: the command line, and the runs without the window. The window is a
// program of its own, r62-update-window, so that these runs load no toolkit.
#include "app/command_line.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "platform/descriptors.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The window's program, next to this one or where the package installs it.
std::string WindowProgram() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    dir.erase(dir.find_last_of('/') + 1);
    const std::string candidates[] = {dir + "r62-update-window",
                                      dir + "../lib/r62-update/r62-update-window"};
    for (const std::string& path : candidates)
        if (access(path.c_str(), X_OK) == 0) return path;
    return candidates[0];
}

int StartWindow(int& /*argc*/, char** argv) {
    const std::string program = WindowProgram();
    execv(program.c_str(), argv);
    app::Fail("cannot start the window: " + program + ": " + std::strerror(errno));
    return app::kExitSetup;
}

} // namespace

int main(int argc, char** argv) {
    if (!platform::OpenStandardDescriptors()) return 1;
    app::HandleInterrupts();
    return app::FinishOutput(app::Run(argc, argv, StartWindow));
}
