/*
 * Sends tick counts and sleeps to whichever clock current_clock points at, the real one by
 * default. The virtual clock keeps its time in an atomic, and its mutex guards only the recorded
 * sleeps and the announced wakes. Advance, Set and WakeAt finish by running the installed hook, so
 * that waits can look again.
 */
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform {

namespace {
std::atomic<void (*)()> time_moved{nullptr};

void TimeMoved() {
    // Loaded once, so that a hook cleared by another thread cannot become null between the test
    // and the call.
    if (auto hook = time_moved.load()) hook();
}
} // namespace

void SetTimeMovedHook(void (*hook)()) {
    time_moved.store(hook);
}

uint64_t RealClock::NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::SleepMs(uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void VirtualClock::SleepMs(uint32_t ms) {
    if (record_sleeps) {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(ms);
    }
    now_.fetch_add(ms);
    if (ms == 0) std::this_thread::yield();
}

bool VirtualClock::SkipWait(uint64_t until_ms) {
    uint64_t target = until_ms;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only wakes later than now count: at 1000, with wakes at 1000 and 3000, a wait until 5000
        // stops at 3000.
        auto next = wakes_.upper_bound(now_.load());
        if (next != wakes_.end()) target = std::min(target, *next);
    }
    if (target == kNever) return false;
    // Never back: another thread may have moved time past the target meanwhile.
    uint64_t now = now_.load();
    while (now < target && !now_.compare_exchange_weak(now, target)) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes that time has reached are spent.
    wakes_.erase(wakes_.begin(), wakes_.upper_bound(now_.load()));
    return true;
}

void VirtualClock::Advance(uint64_t ms) {
    now_.fetch_add(ms);
    TimeMoved();
}

void VirtualClock::Set(uint64_t ms) {
    now_.store(ms);
    TimeMoved();
}

void VirtualClock::WakeAt(uint64_t ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakes_.insert(ms);
    }
    // Runs after the lock is released, as a hook that led back into SkipWait would need the same
    // mutex.
    TimeMoved();
}

std::vector<uint32_t> VirtualClock::Sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

void VirtualClock::ClearSleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
}

namespace {
RealClock real_clock;
std::atomic<Clock*> current_clock{&real_clock};
} // namespace

Clock& CurrentClock() {
    return *current_clock.load();
}

void SetClock(Clock* clock) {
    current_clock.store(clock ? clock : &real_clock);
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(NowMs());
}

void Sleep(uint32_t ms) {
    CurrentClock().SleepMs(ms);
}

} // namespace platform
