// Round trip of a Read_Value (request out, 4-byte reply back) through the libftdi
// backend, against a modelled FT230X behind the libusb stand-in and a simulated board
// answering after 1 ms. The chip holds a short reply back until its latency timer runs
// out; the backend sets 1 ms at open, the chip's own default is 16 ms. Ends with the
// ratio of the two.
#include "d2xx/libftdi_backend.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "sim/board.h"
#include "tests/backends/usbstub/usbstub.h"
#include "tests/support/board_wire.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

namespace {

std::map<int, double> mean_ms; // by latency, from the last run of each

void ReadValueRoundTrip(benchmark::State& state) {
    const auto latency = static_cast<uint8_t>(state.range(0));
    usbstub::Reset();
    ResetLinkState();
    ErrorReportOn = false;
    int chip = usbstub::Plug(usbstub::FT230X(1, {1}));
    auto board = sim::MakeR62Board();
    auto wire = std::make_unique<ftdi_test::BoardWire>(chip, board);
    d2xx::LibftdiBackend::Options options;
    options.latency_ms = latency;
    d2xx::SetBackend(std::make_shared<d2xx::LibftdiBackend>(options));
    TVAZEZ8 drv;
    if (Open_Link(0) != 0) {
        state.SkipWithError("open failed");
        d2xx::SetBackend(nullptr);
        return;
    }
    drv.Set_Line(0);

    int64_t trips = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (drv.Read_Value(3) != 0x011F) {
            state.SkipWithError("wrong or missing reply");
            break;
        }
        ++trips;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (trips > 0) {
        mean_ms[latency] = ms / double(trips);
        state.counters["ms_per_trip"] = mean_ms[latency];
    }
    Close_Link();
    d2xx::SetBackend(nullptr);
    wire.reset();
    usbstub::Reset();
}

BENCHMARK(ReadValueRoundTrip)
    ->ArgName("latency_ms")
    ->Arg(16)
    ->Arg(d2xx::LibftdiBackend::Options{}.latency_ms)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const int ours = d2xx::LibftdiBackend::Options{}.latency_ms;
    if (mean_ms.count(16) && mean_ms.count(ours) && mean_ms[ours] > 0)
        std::printf("Read_Value round trip: %.2f ms at 16 ms latency, %.2f ms at %d ms: %.1f "
                    "times faster\n",
                    mean_ms[16], mean_ms[ours], ours, mean_ms[16] / mean_ms[ours]);
    return 0;
}
