// Waits in a test until a condition holds that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

// Spins until cond holds; the bound only ends a hung test.
template <class F> bool Eventually(F cond) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
