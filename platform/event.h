// Event object. A named event lives in POSIX shared memory, so every process that
// creates one under the same name gets the same object; the first creator's
// settings stay in force.
#pragma once

#include <cstdint>
#include <string>

class TEvent {
  public:
    enum class WaitResult { Signaled, Timeout, Error };

    // An empty name makes a private event.
    TEvent(bool manual_reset, bool initial_state, const std::string& name);
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // Waits up to timeout_ms (real time); an auto-reset event is reset by a successful wait.
    WaitResult WaitFor(uint32_t timeout_ms);
    bool ManualReset() const;
    bool IsSignaled() const;

  private:
    struct Shared;
    Shared* shared_ = nullptr;
    bool mapped_ = false;
};
