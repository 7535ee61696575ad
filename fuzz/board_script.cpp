/*
 * Runs one board script from a string of bytes. RunBoardScript takes the setup from the front,
 * then the operations, and leaves the rest as the boards' answers; RunOp carries out each
 * operation on the driver and appends what it returned to the Outcome. Init, Acquire and Run cover
 * the operations that need several driver calls. Results are checked against what the driver
 * promises, and a broken promise ends the process. The driver lives inside the simulated backend's
 * time of use, and the worker threads must end before the driver goes.
 */
#include "fuzz/script_run.h"
#include "fuzz/script_support.h"

#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "sim/sim_backend.h"
#include "tests/support/scripted_board.h"

#include <algorithm>
#include <iterator>

namespace fuzz {

namespace {

using Op = ScriptOp<BoardOp>;

// A converter left open, other than one whose FT_Close was made to fail.
bool AnyOpen(sim::SimBackend& sim) {
    // The lock is held for the whole scan, because an acquisition thread left running by Run can
    // use the converters at the same time.
    auto lock = sim.Lock();
    return std::any_of(sim.Converters().begin(), sim.Converters().end(), [](const auto& c) {
        return c->open && c->faults.count(sim::Call::Close) == 0;
    });
}

// The window's Init, as app/Unit1.cpp runs it.
void Init(TVAZEZ8& drv, sim::SimBackend& sim, Outcome& out) {
    drv.WifiMode = 0;
    const int32_t index = drv.Find_Device(-1, -1);
    out.results.push_back(index);
    Require(!AnyOpen(sim), "Find_Device left a converter open");
    // A failed scan leaves one result and a failed open two; a complete Init leaves five. The
    // length of the results thus shows how far it came.
    if (index < 0) return;
    platform::Sleep(200);
    // Read before Open_Device, because a result of -1 must leave Opened as it was.
    const bool was_opened = drv.Opened;
    const int32_t opened = drv.Open_Device(index);
    RequireOpenResult(drv, opened, was_opened);
    out.results.push_back(opened);
    if (opened < 0) return;
    out.results.push_back(drv.Read_Value(3));
    uint32_t type = 0, id = 0, version = 0;
    out.results.push_back(int32_t(Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription)));
    out.results.push_back(int32_t(Get_Link_Driver_Version(version)));
}

// Runs passes of the acquisition loop on the calling thread instead of resuming the worker. The
// count wraps at 16: 0 gives one pass, 15 gives sixteen, 16 gives one again. Without a thread
// object nothing is recorded. Measuring stays on afterwards.
void Acquire(TVAZEZ8& drv, uint8_t passes, uint8_t apart, Outcome& out) {
    TFTDIThread* thread = AcqThread.load();
    if (!thread) return;
    drv.Measuring = true;
    int took = 0;
    for (int i = 0; i < passes % 16 + 1; ++i) {
        took += thread->RunPass() ? 1 : 0;
        platform::Sleep(apart);
    }
    out.results.push_back(took);
    // The stream size is 64 bits wide and is capped so that it fits a result.
    out.results.push_back(int32_t(std::min<int64_t>(drv.AcqStream->Size(), INT32_MAX)));
}

// Bytes readable now on an open converter, which the worker can count and read: with a
// fault on either call it stores nothing, and no frame event comes.
bool AnyPending(sim::SimBackend& sim) {
    auto lock = sim.Lock();
    const uint64_t now = platform::NowMs();
    return std::any_of(sim.Converters().begin(), sim.Converters().end(), [now](const auto& c) {
        // An entry whose times is 0 counts as no fault here, while AnyOpen takes the mere presence
        // of an entry for Close.
        auto armed = [&c](sim::Call call) {
            auto it = c->faults.find(call);
            return it != c->faults.end() && it->second.times != 0;
        };
        return c->open && !c->unplugged && c->RxReady(now) > 0 && !armed(sim::Call::Read) &&
               !armed(sim::Call::GetQueueStatus);
    });
}

// Real time the main thread gives the worker to store what is queued.
constexpr uint32_t kRunMs = 200;

// Lets the worker run by itself. With b even it returns at once, adds no result and leaves the
// worker running beside the next operations; with b odd it halts the worker and records whether
// that succeeded.
void Run(TVAZEZ8& drv, sim::SimBackend& sim, uint8_t a, uint8_t b, Outcome& out) {
    TFTDIThread* thread = AcqThread.load();
    if (!thread) return;
    drv.Measuring = a & 1;
    // Looked at before Resume: afterwards the worker may already have taken the bytes, and the
    // wait below would be skipped although a frame event is due.
    const bool pending = AnyPending(sim);
    thread->Resume();
    if (!(b & 1)) return;
    // Waits only if an event can come; otherwise each such operation would cost the full kRunMs of
    // real time.
    if (drv.Measuring && pending) drv.FrameEvent->WaitFor(kRunMs);
    out.results.push_back(thread->Stop_acquisition() ? 1 : 0);
}

void RunOp(const Op& op, TVAZEZ8& drv, sim::SimBackend& sim, Outcome& out) {
    // Picks a converter by the script's byte, wrapped to the list: with three converters, 4 picks
    // number 1. The list holds at least one, since RunBoardScript adds it before any operation.
    // The lock is released on return, so Unplug and Replug take it again for their write.
    auto converter = [&sim](uint8_t a) {
        auto lock = sim.Lock();
        auto& list = sim.Converters();
        return list[a % list.size()];
    };
    switch (op.code) {
    case BoardOp::Init:
        Init(drv, sim, out);
        break;
    case BoardOp::Boot:
        out.results.push_back(RequireOneOf(drv.Enter_Upload_Mode(), {1, -1, -2, -3}, "upload"));
        break;
    case BoardOp::Close:
        // On a closed driver with a equal to 0 the call is skipped and leaves no result.
        if (drv.Opened || op.a != 0)
            out.results.push_back(RequireOneOf(drv.Close_Device(), {1, -1, -2, -3}, "close"));
        break;
    case BoardOp::Find: {
        // Taking 1 off lets a byte reach the -1 argument: 0 gives -1, 1 gives 0, 255 gives 254.
        const int32_t index = drv.Find_Device(op.a - 1, op.b - 1);
        Require(!AnyOpen(sim), "Find_Device left a converter open");
        out.results.push_back(index);
        break;
    }
    case BoardOp::Open: {
        const bool was_opened = drv.Opened;
        const int32_t r = drv.Open_Device(op.a - 1);
        RequireOpenResult(drv, r, was_opened);
        out.results.push_back(r);
        break;
    }
    case BoardOp::Acquire:
        Acquire(drv, op.a, op.b, out);
        break;
    case BoardOp::Unplug:
    case BoardOp::Replug: {
        auto c = converter(op.a);
        auto lock = sim.Lock();
        c->unplugged = op.code == BoardOp::Unplug;
        break;
    }
    case BoardOp::Stop:
        out.results.push_back(drv.Stop_Measure());
        break;
    case BoardOp::Value:
        out.results.push_back(RequireValue(drv.Read_Value(op.a)));
        break;
    case BoardOp::Write:
        // Multiplying by 257 repeats the byte in both halves of the word: 0x12 becomes 0x1212, and
        // 255 becomes 65535, which still fits.
        out.results.push_back(
            RequireOneOf(drv.Write_Value(op.a, uint16_t(op.b * 257)), {1, -1, -2}, "write"));
        break;
    case BoardOp::Eeprom:
        out.results.push_back(ReadEeprom(drv, op.a, op.b));
        break;
    case BoardOp::Flush:
        out.results.push_back(drv.Flush_Input());
        break;
    case BoardOp::Pause:
        // The two bytes form one number, high byte first: a = 1 and b = 44 sleep 300 ms.
        platform::Sleep(uint32_t(op.a) * 256 + op.b);
        break;
    case BoardOp::Run:
        Run(drv, sim, op.a, op.b, out);
        break;
    case BoardOp::Line:
        out.results.push_back(drv.Set_Line(op.a));
        break;
    }
}

} // namespace

// The names stand in the order of BoardOp and must be kept so. An operation added to kBoardOps
// without a name here would get a null pointer.
const char* BoardOpName(BoardOp op) {
    static const char* const names[kBoardOps] = {
        "Init", "Boot",  "Close", "Find",   "Open",  "Acquire", "Unplug", "Replug",
        "Stop", "Value", "Write", "Eeprom", "Flush", "Pause",   "Run",    "Line",
    };
    return names[static_cast<int>(op) % kBoardOps];
}

Outcome RunBoardScript(const uint8_t* data, size_t size, const TraceSink& watch) {
    Outcome out;
    sim::ScriptReader setup(data, size);
    const uint8_t flags = setup.Byte();
    // Two bits give 1 to 4, capped at 3, so the values 2 and 3 both mean three converters.
    const size_t converters = std::min<size_t>((flags & 3) + 1, 3);

    // Made before the driver, because it notes the thread count that the run must come back to. It
    // is also destroyed after the driver and the backend handle, so the run's trace sink is still
    // in place while they go.
    RunScope scope(flags & 4, watch);
    ResetLinkState();
    auto sim = sim::UseSimBackend();
    // The answers follow the setup and the operations; the boards read them once the
    // operations run.
    sim::ScriptReader steps(nullptr, 0);
    std::vector<sim::ConverterSetup> setups;
    for (size_t i = 0; i < converters; ++i) {
        setups.push_back(sim::ReadConverter(setup, steps));
        setups.back().converter->record_calls = false;
        // The backend has a single list fault, so when several converters ask for one, the last of
        // them decides.
        if (setups.back().list_fault) sim->list_fault = setups.back().fault;
        sim->Add(setups.back().converter);
    }
    const std::vector<Op> ops = ReadOps<BoardOp>(
        setup, kBoardOps, {{BoardOp::Init, 0, 0}, {BoardOp::Boot, 0, 0}, {BoardOp::Close, 0, 0}});
    // Assigned in place, not made as a new reader: the boards were given this very object by
    // ReadConverter above.
    steps = setup.Rest();

    {
        // The inner block destroys the driver while the simulated backend is still set;
        // SetBackend(nullptr) comes after it.
        TVAZEZ8 drv;
        BoardDriver.store(&drv);
        for (const Op& op : ops) {
            if (watch) watch(OpLine(BoardOpName(op.code), op.a, op.b));
            RunOp(op, drv, *sim, out);
        }
        // The window would have let go of the thread object with the driver; every
        // body ends before the driver goes.
        if (TFTDIThread* thread = AcqThread.exchange(nullptr)) thread->Release();
        scope.AwaitThreads();
        BoardDriver.store(nullptr);
        // Read after the threads have ended, when no worker can still change the fields.
        NoteDriver(drv, out);
    }
    // Gathered in converter order once the driver is gone, so the frames of the whole run are in.
    // They are moved out, which is fine because the boards are not used again.
    for (const auto& s : setups)
        out.frames.insert(out.frames.end(), std::make_move_iterator(s.board->frames.begin()),
                          std::make_move_iterator(s.board->frames.end()));
    d2xx::SetBackend(nullptr);
    return out;
}

} // namespace fuzz
