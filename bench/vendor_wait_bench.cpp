// CPU time of the process while the window's thread waits for a reply that comes 300 ms
// late, through the vendor backend over the stand-in vendor library (fake_ftd2xx.cpp),
// with its receive event and without. The window's wait is modelled by a condition
// variable that ends on the wake hook or when its time is up.
#include "d2xx/vendor_backend.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "sim/board.h"
#include "sim/sim_backend.h"
#include "tests/support/window_wait.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

void LateReply(benchmark::State& state) {
    const char* library = state.range(0) ? R62_FAKE_FTD2XX : R62_FAKE_FTD2XX_NOEVENTS;
    ResetLinkState();
    ErrorReportOn = false;
    auto vendor = std::make_shared<d2xx::VendorBackend>(library);
    void* lib = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    auto control = lib ? reinterpret_cast<void* (*)()>(dlsym(lib, "R62FakeD2xxSim")) : nullptr;
    if (!control) {
        state.SkipWithError("no stand-in");
        return;
    }
    auto* sim = static_cast<sim::SimBackend*>(control());
    sim->Converters().clear();
    auto board = sim::MakeR62Board();
    sim->Add()->peer = board;
    d2xx::SetBackend(vendor);
    WindowWait window;
    platform::UiHooks base;
    base.decimal_separator = [] { return '.'; };
    platform::ScopedUiHooks hooks(window.Hooks(base));
    TVAZEZ8 drv;
    if (Open_Link(0) != 0) {
        state.SkipWithError("open failed");
        d2xx::SetBackend(nullptr);
        return;
    }
    drv.Set_Line(0);
    board->timing.first_byte_ms = 300;
    drv.ReplyTimeout = 1000;
    int64_t trips = 0;
    for (auto _ : state) {
        if (drv.Read_Value(3) != 0x011F) {
            state.SkipWithError("wrong or missing reply");
            break;
        }
        ++trips;
    }
    if (trips > 0) state.counters["window_waits"] = double(window.waits) / double(trips);
    Close_Link();
    d2xx::SetBackend(nullptr);
    sim->Converters().clear();
}

BENCHMARK(LateReply)
    ->ArgName("event")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(10);

} // namespace

BENCHMARK_MAIN();
