// Event object. A named event lives in memory the system shares (POSIX shared memory),
// so every process that creates one under the same name gets the same object; the first
// creator's settings stay in force. The objects of one name in one process share one
// mapping. The object goes away when its last holder closes it.
#pragma once

#include <cstdint>
#include <memory>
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
    // True when the event is shared through the system (named and mapped).
    bool Shared() const;

    // The system object a name maps to; on POSIX the shared memory object "/" +
    // namespace + name.
    static std::string ObjectName(const std::string& name);
    // Prefix put before every name from now on, so that a test run does not meet the
    // events of other processes. Empty by default.
    static void SetNamespace(const std::string& prefix);
    static std::string Namespace();

  private:
    // The system's side of the event.
    struct State;
    std::unique_ptr<State> state_;
};
