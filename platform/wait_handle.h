// What a wait may watch besides the wait epoch: system objects that become readable
// (a socket, a wake signal), behind a handle that says nothing of their kind.
#pragma once

#include "platform/wait.h"

#include <cstdint>
#include <span>
#include <string>

namespace platform {

// A system object a wait can watch, or none. Only the platform's own files look inside
// it: a descriptor on POSIX, a HANDLE or SOCKET on Windows.
class WaitHandle {
  public:
    WaitHandle() = default;
    bool Valid() const { return native_ != kNone; }
    bool operator==(const WaitHandle&) const = default;

    static WaitHandle FromNative(intptr_t native) {
        WaitHandle h;
        h.native_ = native;
        return h;
    }
    intptr_t Native() const { return native_; }

  private:
    static constexpr intptr_t kNone = -1;
    intptr_t native_ = kNone;
};

// One handle of a WaitForHandles.
struct HandleWait {
    WaitHandle handle;
    bool write = false; // ready also when it can take bytes
    bool ready = false; // set by the wait
};

enum class HandleWaitResult { Ready, Timeout, Interrupted, Failed };

// Blocks until one of the handles is readable (or writable, where asked), has its end or
// an error, or ms pass (kWaitForever: no limit), in real time; marks those that are
// ready. A signal that cuts the wait short gives Interrupted.
HandleWaitResult WaitForHandles(std::span<HandleWait> waits, uint32_t ms);

// A wake-up for a wait on WaitForHandles, from any thread: Signal makes the handle
// readable until Clear.
class WakeSignal {
  public:
    WakeSignal() = default;
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // False, with the system's reason in `why`, when the system gives none.
    bool Open(std::string& why);
    void Signal();
    void Clear();
    WaitHandle Handle() const { return handle_; }

  private:
    WaitHandle handle_;
};

} // namespace platform
