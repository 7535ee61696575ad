/*
 * Waits on several handles at once with poll, and offers an eventfd as a handle that other code
 * can make ready to end such a wait. Signal adds to the eventfd's counter, which stays readable
 * until Clear resets it, so a signal given before the wait is not lost and several merge into one.
 */
#include "platform/wait_handle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

HandleWaitResult WaitForHandles(std::span<HandleWait> waits, uint32_t ms) {
    std::vector<pollfd> fds;
    fds.reserve(waits.size());
    for (const HandleWait& w : waits)
        fds.push_back({int(w.handle.Native()), short(POLLIN | (w.write ? POLLOUT : 0)), 0});
    const int timeout = ms == kWaitForever ? -1 : int(std::min<uint32_t>(ms, INT_MAX));
    const int r = ::poll(fds.data(), fds.size(), timeout);
    // The `ready` flags are left as they were in this case, so they mean nothing then.
    if (r < 0) return errno == EINTR ? HandleWaitResult::Interrupted : HandleWaitResult::Failed;
    // Errors and hang-ups set revents unasked, so they make a handle ready too.
    for (size_t i = 0; i < waits.size(); ++i) waits[i].ready = fds[i].revents != 0;
    return r == 0 ? HandleWaitResult::Timeout : HandleWaitResult::Ready;
}

WakeSignal::~WakeSignal() {
    if (handle_.Valid()) ::close(int(handle_.Native()));
}

bool WakeSignal::Open(std::string& why) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    handle_ = WaitHandle::FromNative(fd);
    return true;
}

void WakeSignal::Signal() {
    if (!handle_.Valid()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(int(handle_.Native()), &one, sizeof one);
}

void WakeSignal::Clear() {
    if (!handle_.Valid()) return;
    uint64_t count;
    // Takes the whole count and leaves 0; when nothing was signalled, the non-blocking read
    // returns at once.
    [[maybe_unused]] ssize_t n = ::read(int(handle_.Native()), &count, sizeof count);
}

} // namespace platform
