// Millisecond tick count and sleep, through one replaceable clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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
};

// Monotonic system clock.
class RealClock : public Clock {
  public:
    uint64_t NowMs() override;
    void SleepMs(uint32_t ms) override;
};

// Test clock: time moves only when somebody sleeps (by the time slept) or pumps
// messages (by 1 ms). Records every sleep.
class VirtualClock : public Clock {
  public:
    explicit VirtualClock(uint64_t start_ms = 1000) : now_(start_ms) {}
    uint64_t NowMs() override { return now_.load(); }
    void SleepMs(uint32_t ms) override;
    void OnPump() override {
        now_.fetch_add(1);
        pumps_.fetch_add(1);
    }
    void Advance(uint64_t ms) { now_.fetch_add(ms); }
    void Set(uint64_t ms) { now_.store(ms); }
    uint64_t Pumps() const { return pumps_.load(); }
    std::vector<uint32_t> Sleeps() const;
    void ClearSleeps();

  private:
    std::atomic<uint64_t> now_;
    std::atomic<uint64_t> pumps_{0};
    mutable std::mutex mutex_;
    std::vector<uint32_t> sleeps_;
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

inline uint64_t NowMs() { return CurrentClock().NowMs(); }

} // namespace platform

// 32-bit millisecond tick count; wraps after about 49.7 days.
uint32_t GetTickCount();
// Pauses the calling thread; Sleep(0) gives up the rest of its time slice.
void Sleep(uint32_t ms);
