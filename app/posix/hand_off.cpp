#include "app/hand_off.h"

#include "d2xx/port_in_use.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace app {

namespace {

constexpr int kWaitMs = 1000;

// The converter's /dev node, once sysfs names it and the node is there.
std::string TtyNode(const std::string& usb_port) {
    const std::string tty = d2xx::ConverterTty(d2xx::SystemPaths{}, usb_port);
    if (tty.empty()) return {};
    const std::string node = "/dev/" + tty;
    return access(node.c_str(), F_OK) == 0 ? node : std::string();
}

} // namespace

HandOff WaitForHandOff(const std::string& backend, const std::string& usb_port) {
    HandOff out;
#ifdef __linux__
    if (backend == "sim" || usb_port.empty()) return out;
    // The kernel makes the node in /dev when the driver binds: each creation wakes the
    // wait, which looks again, until the node is there or the second is over.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) inotify_add_watch(watch, "/dev", IN_CREATE | IN_ATTRIB);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        if (std::string node = TtyNode(usb_port); !node.empty()) {
            out.serial_port = node;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || watch < 0) break;
        pollfd p = {watch, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno != EINTR) break;
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
    }
    if (watch >= 0) close(watch);
#else
    (void)backend;
    (void)usb_port;
#endif
    return out;
}

void NoteComPort() {}

} // namespace app
