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
    // Moved by NotifyWaiters only; the batch waits sleep on their own condition, so that
    // input does not wake them.
    std::condition_variable request_cv;
    std::atomic<uint64_t> request_epoch{0};
    std::atomic<uint64_t> run_out{0}; // WaitFor's waits that ended at their deadline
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

namespace {

void Notify(bool request) {
    Waiters& w = State();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.epoch.fetch_add(1, std::memory_order_acq_rel);
        if (request) w.request_epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    w.cv.notify_all();
    if (request) w.request_cv.notify_all();
    {
        std::lock_guard<std::mutex> lock(w.hooks_mutex);
        for (auto& h : w.hooks) h.second();
    }
}

// Blocks on cv until epoch differs from seen or ms pass; false when the time ran out on
// the platform clock.
bool Wait(std::condition_variable& cv, const std::atomic<uint64_t>& epoch, uint64_t seen,
          uint32_t ms) {
    Waiters& w = State();
    if (epoch.load(std::memory_order_acquire) != seen) return true;
    Clock& clock = CurrentClock();
    const uint64_t until = ms == kWaitForever ? Clock::kNever : clock.NowMs() + ms;
    if (clock.SkipWait(until)) return true;
    auto woken = [&] { return epoch.load(std::memory_order_acquire) != seen; };
    std::unique_lock<std::mutex> lock(w.mutex);
    if (ms == kWaitForever) {
        cv.wait(lock, woken);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(ms), woken);
}

} // namespace

void NotifyWaiters() {
    Notify(true);
}

void NotifyInput() {
    Notify(false);
}

uint64_t RequestEpoch() {
    return State().request_epoch.load(std::memory_order_acquire);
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
    if (!Wait(w.cv, w.epoch, seen, ms)) w.run_out.fetch_add(1, std::memory_order_relaxed);
}

void WaitForRequest(uint64_t seen, uint32_t ms) {
    Waiters& w = State();
    Wait(w.request_cv, w.request_epoch, seen, ms);
}

uint64_t WaitsRunOut() {
    return State().run_out.load(std::memory_order_relaxed);
}

} // namespace platform
