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

  private:
    struct Block;
    std::unique_ptr<Block> block_;
};

} // namespace platform
