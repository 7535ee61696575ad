// The window's wait as a window gives it to the lower layers (platform::UiHooks' wait and
// wake): it ends on `wake` or when ms pass. Counts the waits and keeps the shortest limit
// asked for.
#pragma once

#include "platform/ui.h"
#include "platform/wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WindowWait {
  public:
    // `hooks` with this wait and wake.
    platform::UiHooks Hooks(platform::UiHooks hooks) {
        hooks.wait = [this](uint32_t ms) { Wait(ms); };
        hooks.wake = [this] { Wake(); };
        return hooks;
    }
    int64_t waits = 0;
    uint32_t shortest = platform::kWaitForever;

  private:
    void Wait(uint32_t ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waits;
        shortest = std::min(shortest, ms);
        auto woken = [this] { return woken_; };
        if (ms == platform::kWaitForever)
            cv_.wait(lock, woken);
        else
            cv_.wait_for(lock, std::chrono::milliseconds(ms), woken);
        woken_ = false;
    }
    void Wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};
