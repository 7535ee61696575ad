// Init on the simulated board in real time, against the pauses the sequence must
// make; and one command's round trip in-process.
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "sim/sim_backend.h"
#include "trace/trace.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sums the time spent in Sleep, to check the figure above on every run.
class CountingClock : public platform::RealClock {
  public:
    void SleepMs(uint32_t ms) override {
        slept_ms += ms;
        RealClock::SleepMs(ms);
    }
    uint64_t slept_ms = 0;
};

// What the Init button runs, without the window.
void InitSequence(TVAZEZ8& drv) {
    drv.WifiMode = 0;
    int32_t index = drv.Find_Device(-1, -1);
    if (index < 0) throw std::runtime_error("no device");
    platform::Sleep(200);
    if (drv.Open_Device(index) < 0) throw std::runtime_error("not compatible");
    drv.Read_Value(3);
    uint32_t type = 0, id = 0, version = 0;
    Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription);
    Get_Link_Driver_Version(version);
}

void BM_Init(benchmark::State& state) {
    ResetLinkState();
    TraceSink previous = SetTraceSink(nullptr);
    platform::ScopedUiHooks hooks({});
    CountingClock clock;
    platform::SetClock(&clock);
    auto backend = std::make_shared<sim::SimBackend>(sim::DefaultScenario());
    d2xx::SetBackend(backend);
    TVAZEZ8 drv;
    double cpu = 0, wall = 0;
    uint64_t slept = 0;
    for (auto _ : state) {
        // Each Init starts from a closed board, as the first one of a run does.
        state.PauseTiming();
        if (drv.Opened) drv.Close_Device();
        state.ResumeTiming();
        // Sleeps of the sequence on the default board: scan 200 + 400 + 200 (EEPROM
        // read), the window's 200, identification 200 + 200 (EEPROM read).
        clock.slept_ms = 0;
        const double c0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        InitSequence(drv);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += CpuSeconds() - c0;
        slept += clock.slept_ms;
    }
    drv.Close_Device();
    const double n = double(state.iterations());
    state.counters["wall_s"] = wall / n;
    state.counters["pauses_s"] = double(slept) / 1000.0 / n;
    state.counters["ratio"] = slept ? wall / (double(slept) / 1000.0) : 0.0;
    state.counters["cpu_s_per_init"] = cpu / n;
    platform::SetClock(nullptr);
    d2xx::SetBackend(nullptr);
    SetTraceSink(previous);
}
BENCHMARK(BM_Init)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Converter calls of one Init, "-> Boot" and close on the default scenario, on the
// real clock: the waits ask the queue only when something can have changed.
void BM_InitBootCloseQueries(benchmark::State& state) {
    ResetLinkState();
    TraceSink previous = SetTraceSink(nullptr);
    platform::ScopedUiHooks hooks({});
    auto backend = std::make_shared<sim::SimBackend>(sim::DefaultScenario());
    d2xx::SetBackend(backend);
    double queries = 0, cpu = 0;
    for (auto _ : state) {
        {
            auto lock = backend->Lock();
            for (auto& c : backend->Converters()) c->calls.clear();
        }
        const double c0 = CpuSeconds();
        TVAZEZ8 drv;
        InitSequence(drv);
        if (drv.Enter_Upload_Mode() != 1) state.SkipWithError("no upload mode");
        drv.Close_Device();
        cpu += CpuSeconds() - c0;
        auto lock = backend->Lock();
        for (auto& c : backend->Converters())
            queries += double(c->CountCalls(sim::Call::GetQueueStatus));
        // A new board for the next run: this one is in its upload mode.
        backend->Converters() = sim::DefaultScenario();
    }
    const double n = double(state.iterations());
    state.counters["queue_queries"] = queries / n;
    state.counters["cpu_s"] = cpu / n;
    d2xx::SetBackend(nullptr);
    SetTraceSink(previous);
}
BENCHMARK(BM_InitBootCloseQueries)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Read_Value against a board that answers at once.
void BM_ReadValueRoundTrip(benchmark::State& state) {
    ResetLinkState();
    TraceSink previous = SetTraceSink(nullptr);
    platform::ScopedUiHooks hooks({});
    auto backend = sim::UseSimBackend();
    auto converter = backend->Add();
    auto board = sim::MakeR62Board();
    board->timing.first_byte_ms = 0;
    converter->peer = board;
    Open_Link(0);
    TVAZEZ8 drv;
    for (auto _ : state) {
        if (drv.Read_Value(3) != 0x011F) state.SkipWithError("wrong value");
        converter->written.clear();
        converter->calls.clear();
    }
    Close_Link();
    d2xx::SetBackend(nullptr);
    SetTraceSink(previous);
}
BENCHMARK(BM_ReadValueRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
