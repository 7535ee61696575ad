/*
 * Finds the serial device node of a converter after the program has let go of it, so that the next
 * user can be told its path. WaitForHandOff filters out the cases with nothing to wait for and
 * calls WaitForTty, which looks for the node, sleeps until the device directory changes and looks
 * again until time runs out.
 */
#include "app/serial_port.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace app {

#ifdef __linux__
namespace {

// Long enough for the kernel to bind its driver again once the converter is closed.
constexpr int kWaitMs = 1000;

std::string TtyNode(const d2xx::SystemPaths& paths, const std::string& dev,
                    const std::string& usb_port) {
    const std::string tty = d2xx::ConverterTty(paths, usb_port);
    if (tty.empty()) return {};
    const std::string node = dev + "/" + tty;
    return access(node.c_str(), F_OK) == 0 ? node : std::string();
}

} // namespace

std::optional<std::string> WaitForTty(const d2xx::SystemPaths& paths, const std::string& dev,
                                      const std::string& usb_port, int ms, int* wakeups) {
    // The kernel makes the node when the driver binds; its attributes change when udev
    // gives it its owner.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch starts before the first look, so a node made between a look and the poll still
    // wakes it.
    if (watch >= 0) inotify_add_watch(watch, dev.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::optional<std::string> found;
    for (;;) {
        if (std::string node = TtyNode(paths, dev, usb_port); !node.empty()) {
            found = node;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Without a watch there is one look and no waiting.
        if (left <= 0 || watch < 0) break;
        pollfd p = {watch, POLLIN, 0};
        // The cast drops fractions: with 5.7 ms left, a poll of 5 would end early, while 6 reaches
        // the deadline.
        const int r = poll(&p, 1, int(left) + 1);
        if (wakeups) ++*wakeups;
        if (r < 0 && errno != EINTR) break;
        char events[4096];
        // Unread events would make the next poll return at once.
        while (read(watch, events, sizeof events) > 0) {
        }
    }
    if (watch >= 0) close(watch);
    return found;
}
#endif

HandOff WaitForHandOff(const std::string& backend, const std::string& usb_port) {
    HandOff out;
#ifdef __linux__
    if (backend != "sim" && !usb_port.empty())
        out.serial_port = WaitForTty(d2xx::SystemPaths{}, "/dev", usb_port, kWaitMs);
#else
    (void)backend;
    (void)usb_port;
#endif
    return out;
}

void NoteComPort() {}

} // namespace app
