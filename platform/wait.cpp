#include "platform/wait.h"

#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

struct Waiters {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint64_t> run_out{0};
    std::mutex hooks_mutex;
    std::vector<std::pair<int, std::function<void()>>> hooks;
    int next_hook = 1;
};

// Never destroyed: a thread may still notify while the process exits.
Waiters& State() {
    static Waiters* state = new Waiters;
    return *state;
}

// A virtual clock's time that moves wakes the waits, which look again at what is due.
[[maybe_unused]] const bool time_moved_hooked = (SetTimeMovedHook(&NotifyWaiters), true);

} // namespace

uint64_t WaitEpoch() {
    return State().epoch.load(std::memory_order_acquire);
}

void NotifyWaiters() {
    Waiters& w = State();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    w.cv.notify_all();
    {
        std::lock_guard<std::mutex> lock(w.hooks_mutex);
        for (auto& h : w.hooks) h.second();
    }
}

int AddWakeHook(std::function<void()> hook) {
    Waiters& w = State();
    std::lock_guard<std::mutex> lock(w.hooks_mutex);
    w.hooks.emplace_back(w.next_hook, std::move(hook));
    return w.next_hook++;
}

void RemoveWakeHook(int id) {
    Waiters& w = State();
    std::lock_guard<std::mutex> lock(w.hooks_mutex);
    std::erase_if(w.hooks, [id](const auto& h) { return h.first == id; });
}

void WaitFor(uint64_t seen, uint32_t ms) {
    Waiters& w = State();
    if (w.epoch.load(std::memory_order_acquire) != seen) return;
    Clock& clock = CurrentClock();
    const uint64_t until = ms == kWaitForever ? Clock::kNever : clock.NowMs() + ms;
    if (clock.SkipWait(until)) return;
    auto woken = [&] { return w.epoch.load(std::memory_order_acquire) != seen; };
    std::unique_lock<std::mutex> lock(w.mutex);
    if (ms == kWaitForever)
        w.cv.wait(lock, woken);
    else if (!w.cv.wait_for(lock, std::chrono::milliseconds(ms), woken))
        w.run_out.fetch_add(1, std::memory_order_relaxed);
}

uint64_t WaitsRunOut() {
    return State().run_out.load(std::memory_order_relaxed);
}

} // namespace platform
