// The acquisition thread at the link rate over the libftdi backend, against a modelled
// chip behind the libusb stand-in wired to a streaming simulated board. The FT230X sends
// 64-byte packets, so the reader's 4096-byte transfers fill in about 20 ms; the FT232H
// sends 512-byte packets, which at 200,000 bytes/s never fill within the 1 ms latency
// timer, so a short packet ends a transfer every millisecond. Reports the CPU per
// megabyte of the whole process (the stand-in polls its wire every 250 us, as its own
// model of the chip) and of the acquisition thread alone, its passes per megabyte, and
// the reader's transfers per megabyte.
#include "bench/measured_thread.h"
#include "d2xx/libftdi_backend.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "sim/stream_board.h"
#include "tests/backends/usbstub/usbstub.h"
#include "tests/support/board_wire.h"
#include "trace/trace.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

void Intake(benchmark::State& state, const usbstub::DeviceModel& model) {
    usbstub::Reset();
    ResetLinkState();
    ErrorReportOn = false;
    const int chip = usbstub::Plug(model);
    auto board = std::make_shared<sim::StreamBoard>(sim::StreamBoard::Pace::LinkRate, 1000);
    auto wire = std::make_unique<ftdi_test::BoardWire>(chip, board);
    d2xx::SetBackend(std::make_shared<d2xx::LibftdiBackend>());
    TraceSink previous = SetTraceSink([](std::string_view) {});
    auto driver = std::make_unique<TVAZEZ8>();
    if (Open_Link(0) != 0 || Get_Link_Queue() != 0) { // the queue query claims the chip
        state.SkipWithError("open failed");
    } else {
        size_t transfers0 = 0, transfers1 = 0;
        const bench::WorkerRun run = bench::RunWorker(
            state, *driver,
            [&] {
                transfers0 = usbstub::GetState(chip).in_transfers;
                board->Start(platform::NowMs());
            },
            [&] { transfers1 = usbstub::GetState(chip).in_transfers; });
        const auto transfers = double(transfers1 - transfers0);

        auto bytes = driver->AcqStream->Bytes();
        const size_t bad = board->Mismatch(bytes.data(), bytes.size(), 0);
        if (bytes.empty())
            state.SkipWithError("nothing collected");
        else if (bad != bytes.size())
            state.SkipWithError(("wrong byte at stream offset " + std::to_string(bad)).c_str());
        const double mb = double(bytes.size()) / 1e6;
        state.counters["bytes_per_second"] = double(bytes.size()) / run.seconds;
        state.counters["cpu_s_per_MB"] = mb > 0 ? run.cpu_s / mb : 0.0;
        state.counters["thread_cpu_s_per_MB"] = mb > 0 ? run.thread_cpu_s / mb : 0.0;
        state.counters["passes_per_MB"] = mb > 0 ? double(run.passes) / mb : 0.0;
        state.counters["transfers_per_MB"] = mb > 0 ? transfers / mb : 0.0;
    }
    SetTraceSink(std::move(previous));
    Close_Link();
    d2xx::SetBackend(nullptr);
    wire.reset();
    usbstub::Reset();
}

void BM_FtdiIntakeAtLinkRate_FT230X(benchmark::State& state) {
    Intake(state, usbstub::FT230X(1, {1}));
}
void BM_FtdiIntakeAtLinkRate_FT232H(benchmark::State& state) {
    Intake(state, usbstub::FT232H(1, {1}));
}

} // namespace

// Each iteration is 100 ms of intake.
BENCHMARK(BM_FtdiIntakeAtLinkRate_FT230X)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FtdiIntakeAtLinkRate_FT232H)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
