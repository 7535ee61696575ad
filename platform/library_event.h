// An event another library signals, in the form the system's libraries take one: on
// POSIX a block {pthread_cond_t, pthread_mutex_t, int} (as FTDI's D2XX library takes it
// in FT_SetEventNotification), on Windows an event HANDLE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class LibraryEvent {
  public:
    LibraryEvent();
    ~LibraryEvent();
    LibraryEvent(const LibraryEvent&) = delete;
    LibraryEvent& operator=(const LibraryEvent&) = delete;

    // What the library is handed.
    void* Native();
    // Wakes the wait under way, as the library does.
    void Signal();
    // Asks `still_waiting` with the event's lock held and, when it says so, sleeps until
    // the event is signalled or ms pass (kWaitForever: no limit), in real time. A Signal
    // after the question is not lost.
    void Wait(uint32_t ms, const std::function<bool()>& still_waiting);
    // For a thread of its own: while `go_on` says so, calls `signalled` and sleeps until
    // the event is signalled. The first call tells of what came before the watch began.
    // No Signal (the library's or ours) is lost: on POSIX the event's lock is held
    // between the sleeps, and a Signal waits for the next one; on Windows the event
    // stays set until then. Both calls may run under that lock: they must not Signal
    // this event. To end the watch, make `go_on` say no, then Signal.
    void Watch(const std::function<bool()>& go_on, const std::function<void()>& signalled);

  private:
    struct Block;
    std::unique_ptr<Block> block_;
};

} // namespace platform
