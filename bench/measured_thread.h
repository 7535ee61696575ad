// The acquisition thread with its own CPU clock at hand, for the benchmarks.
#pragma once

#include "driver/ftdi_thread.h"

#include <pthread.h>

#include <atomic>
#include <ctime>

namespace bench {

inline double CpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

class MeasuredThread : public TFTDIThread {
  public:
    using TFTDIThread::TFTDIThread;
    // The worker's CPU seconds so far; 0 before it started.
    double CpuSeconds() const { return started_.load() ? bench::CpuSeconds(clock_) : 0.0; }

  protected:
    void Execute() override {
        pthread_getcpuclockid(pthread_self(), &clock_);
        started_ = true;
        TFTDIThread::Execute();
    }

  private:
    clockid_t clock_{};
    std::atomic<bool> started_{false};
};

} // namespace bench
