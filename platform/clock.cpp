#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace platform {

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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(ms);
    }
    now_.fetch_add(ms);
    if (ms == 0) std::this_thread::yield();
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

Clock& CurrentClock() { return *current_clock.load(); }

void SetClock(Clock* clock) { current_clock.store(clock ? clock : &real_clock); }

} // namespace platform

uint32_t GetTickCount() { return static_cast<uint32_t>(platform::NowMs()); }

void Sleep(uint32_t ms) { platform::CurrentClock().SleepMs(ms); }
