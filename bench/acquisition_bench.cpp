// Sustained intake of the acquisition thread: a streaming simulated board, a running
// TFTDIThread on the real clock, every collected byte checked against the board's
// pattern. Reports bytes per second, CPU seconds per megabyte and the multiple of the
// link rate (200,000 bytes/s at 2,000,000 baud, 8N1).
#include "bench/measured_thread.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "sim/sim_backend.h"
#include "sim/stream_board.h"
#include "trace/trace.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

void Intake(benchmark::State& state, sim::StreamBoard::Pace pace) {
    ResetLinkState();
    ErrorReportOn = false;
    auto backend = sim::UseSimBackend();
    auto converter = backend->Add();
    auto board = std::make_shared<sim::StreamBoard>(pace, 1000);
    converter->peer = board;
    if (Open_Link(0) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    // Trace lines are counted, not written out.
    std::atomic<uint64_t> trace_lines{0};
    TraceSink previous = SetTraceSink([&](std::string_view) { ++trace_lines; });

    auto driver = std::make_unique<TVAZEZ8>();
    const bench::WorkerRun run = bench::RunWorker(
        state, *driver,
        [&] {
            auto lock = backend->Lock();
            board->Start(platform::NowMs());
        },
        [] {});

    // No loss: every byte the board produced is in the stream, in order, or still queued.
    auto bytes = driver->AcqStream->Bytes();
    size_t bad = board->Mismatch(bytes.data(), bytes.size(), 0);
    uint64_t pending;
    {
        auto lock = backend->Lock();
        pending = converter->RxPending();
    }
    if (bad != bytes.size())
        state.SkipWithError(("wrong byte at stream offset " + std::to_string(bad)).c_str());
    else if (board->Produced() != bytes.size() + pending)
        state.SkipWithError("bytes lost between the converter and the stream");

    const double rate = double(bytes.size()) / run.seconds;
    state.counters["bytes_per_second"] = rate;
    state.counters["x_link_rate"] = rate / double(sim::StreamBoard::kLinkBytesPerSecond);
    state.counters["cpu_s_per_MB"] = bytes.empty() ? 0.0 : run.cpu_s / (double(bytes.size()) / 1e6);
    const double mb = double(bytes.size()) / 1e6;
    // The worker's share of the CPU, and how often it ran a pass.
    state.counters["thread_cpu_s_per_MB"] = bytes.empty() ? 0.0 : run.thread_cpu_s / mb;
    state.counters["passes_per_MB"] = bytes.empty() ? 0.0 : double(run.passes) / mb;
    state.counters["bytes_checked"] = double(bytes.size());
    state.counters["trace_lines"] = double(trace_lines.load());

    SetTraceSink(std::move(previous));
    Close_Link();
    d2xx::SetBackend(nullptr);
}

void BM_IntakeAsFastAsRead(benchmark::State& state) {
    Intake(state, sim::StreamBoard::Pace::AsFastAsRead);
}
void BM_IntakeAtLinkRate(benchmark::State& state) {
    Intake(state, sim::StreamBoard::Pace::LinkRate);
}

} // namespace

// Each iteration is 100 ms of intake.
BENCHMARK(BM_IntakeAsFastAsRead)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntakeAtLinkRate)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
