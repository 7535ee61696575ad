// Millisecond tick count and sleep, through one replaceable clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

namespace platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual uint64_t NowMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
    // Called once for each message pump.
    virtual void OnPump() {}
    // A wait that would end at `until_ms` (kNever: when something wakes it) is about to
    // block. Returns true when this clock ended it instead, having moved its time on.
    virtual bool SkipWait(uint64_t /*until_ms*/) { return false; }

    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
};

// Monotonic system clock.
class RealClock : public Clock {
  public:
    uint64_t NowMs() override;
    void SleepMs(uint32_t ms) override;
};

// Test clock: time moves only when somebody sleeps (by the time slept) or waits (to
// the end of the wait, or to an earlier moment announced with WakeAt), never in real
// time. A wait with no end and nothing announced blocks until something wakes it.
// Records every sleep and counts the message pumps.
class VirtualClock : public Clock {
  public:
    explicit VirtualClock(uint64_t start_ms = 1000) : now_(start_ms) {}
    uint64_t NowMs() override { return now_.load(); }
    void SleepMs(uint32_t ms) override;
    void OnPump() override { pumps_.fetch_add(1); }
    bool SkipWait(uint64_t until_ms) override;
    // Move time; waits under way look again at what is due (see SetTimeMovedHook).
    void Advance(uint64_t ms);
    void Set(uint64_t ms);
    // Something outside the waits' view (a test's input) happens at `ms`: no wait jumps
    // past it.
    void WakeAt(uint64_t ms);
    uint64_t Pumps() const { return pumps_.load(); }
    std::vector<uint32_t> Sleeps() const;
    void ClearSleeps();
    // Off where nobody reads Sleeps() (a fuzz run): the list would only grow.
    bool record_sleeps = true;

  private:
    std::atomic<uint64_t> now_;
    std::atomic<uint64_t> pumps_{0};
    mutable std::mutex mutex_;
    std::vector<uint32_t> sleeps_;
    std::set<uint64_t> wakes_;
};

// The clock in use; the real one unless a test installed another.
Clock& CurrentClock();
// Installs a clock (not owned); nullptr restores the real clock.
void SetClock(Clock* clock);

// Installs itself as the current clock for its lifetime.
class ScopedVirtualClock : public VirtualClock {
  public:
    explicit ScopedVirtualClock(uint64_t start_ms = 1000) : VirtualClock(start_ms) {
        SetClock(this);
    }
    ~ScopedVirtualClock() override { SetClock(nullptr); }
};

inline uint64_t NowMs() {
    return CurrentClock().NowMs();
}

// 32-bit millisecond tick count; wraps after about 49.7 days.
uint32_t GetTickCount();
// Pauses the calling thread; Sleep(0) gives up the rest of its time slice.
void Sleep(uint32_t ms);

// Run whenever a virtual clock's time moves or a wake is announced, so that the waits
// under way look again (platform/wait.cpp installs NotifyWaiters). Not owned.
void SetTimeMovedHook(void (*hook)());

} // namespace platform
