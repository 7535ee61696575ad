// The acquisition thread with its own CPU clock at hand, for the benchmarks.
#pragma once

#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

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

// What one measured run of the acquisition thread gave.
struct WorkerRun {
    double seconds = 0;      // from the worker's start until it was parked
    double cpu_s = 0;        // the process's CPU over that time
    double thread_cpu_s = 0; // the worker's own
    uint64_t passes = 0;
};

// Calls `start` (the board begins), runs a worker of `driver` for the benchmark's
// iterations (100 ms each), parks it, calls `parked` while it stands still, and ends it.
template <class Start, class Parked>
WorkerRun RunWorker(benchmark::State& state, TVAZEZ8& driver, Start start, Parked parked) {
    BoardDriver = &driver;
    driver.Measuring = true;
    auto* thread = new MeasuredThread(driver.FrameEvent.get());
    thread->SetFreeOnTerminate(false);
    start();
    WorkerRun run;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    thread->Resume();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    thread->Suspend();
    thread->WaitSuspended(10000);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.cpu_s = CpuSeconds() - cpu0;
    // Parked: its clock stands still.
    run.thread_cpu_s = thread->CpuSeconds();
    run.passes = thread->Passes();
    parked();
    thread->Terminate();
    thread->Resume();
    thread->WaitFor();
    delete thread;
    BoardDriver = nullptr;
    return run;
}

} // namespace bench
