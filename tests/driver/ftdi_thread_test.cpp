/*
 * Checks the acquisition worker against a simulated converter and stream board on a virtual clock.
 * Some tests call RunPass from the test's own thread while the worker is suspended, so the effect
 * of one pass can be compared exactly; others start the worker and follow it through the stream's
 * size, the trace and the converter's call log. Bytes go from the converter's queue through
 * InBuffer into the driver's AcqStream, where the end of a frame is looked for. The later tests
 * cover stopping, closing, freeing and sharing the link with commands. BoardDriver and AcqThread
 * are shared state, which the fixture clears again.
 */
#include "tests/support/eventually.h"
#include "tests/support/fixture.h"

#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "driver/wifi_link.h"
#include "platform/client_socket.h"
#include "sim/stream_board.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>

using sim::StreamBoard;

namespace {

// Frame length given to the board, which ends each frame with the three 0xFF bytes. A limit that
// is a multiple of it, such as 150,000, leaves the stream ending on a mark.
constexpr uint32_t kFrame = 1000;
// Count compares whole lines, so these texts have to match the driver's trace to the character,
// leading blank included.
const std::string kStopLine = " ** Stop_acquisition **";
const std::string kNotSuspendedLine = " ** thread not suspended **";
const std::string kSilenceLine = "* SILENCE 500 ms";

// Builds `size` bytes of 0x01, the last three turned to 0xFF when a mark is wanted: 101 gives 98
// filler bytes and then the mark. Below 3 the loop starts at 0, since size - 3 would wrap round in
// size_t.
std::vector<uint8_t> Frame(size_t size, bool with_mark) {
    std::vector<uint8_t> bytes(size, 0x01);
    if (with_mark)
        for (size_t i = size >= 3 ? size - 3 : 0; i < size; ++i) bytes[i] = 0xFF;
    return bytes;
}

} // namespace

// Fixture with an open simulated link, a driver and a suspended worker. A test either calls
// RunPass itself or starts the worker with StartThread; in the second case it parks the worker
// again before comparing stream contents or byte totals that a pass could still change.
class AcqTest : public SimFixture {
  protected:
    // The driver is made before the thread, which borrows the driver's FrameEvent. The board is
    // attached but not started, so its stream begins when a test calls board->Start.
    AcqTest() {
        ErrorReportOn = false;
        converter = AddConverter();
        board = std::make_shared<StreamBoard>(StreamBoard::Pace::LinkRate, kFrame);
        converter->peer = board;
        EXPECT_EQ(Open_Link(0), 0);
        drv = std::make_unique<TVAZEZ8>();
        BoardDriver = drv.get();
        thread = new TFTDIThread(drv->FrameEvent.get());
    }
    // The order matters. AcqThread is cleared first, so that it does not point to a deleted
    // thread. Terminate comes before Resume, so that a parked worker wakes with its termination
    // already requested, and WaitFor comes before the delete. The driver is a member and outlives
    // all of this, unless the test has freed it itself.
    ~AcqTest() override {
        AcqThread = nullptr;
        if (started_) {
            thread->Terminate();
            thread->Resume();
            thread->WaitFor();
        }
        delete thread;
        BoardDriver = nullptr;
    }

    // Runs the thread for real; the test ends it and frees it.
    void StartThread() {
        // A new thread frees itself when it ends. That is switched off before the worker first
        // runs, as the destructor still waits for the object and deletes it.
        thread->SetFreeOnTerminate(false);
        started_ = true;
        thread->Resume();
    }

    // The bytes are stamped with the current clock time, so the next pass finds them due. The lock
    // is needed because the worker may be reading the same queue.
    void Queue(const std::vector<uint8_t>& bytes) {
        auto lock = sim->Lock();
        converter->QueueRx(bytes, clock.NowMs());
    }
    size_t Pending() {
        auto lock = sim->Lock();
        return converter->RxPending();
    }
    // Queue queries so far, one a pass; under the backend's lock, as the worker runs.
    size_t Queries() {
        auto lock = sim->Lock();
        return converter->CountCalls(sim::Call::GetQueueStatus);
    }
    // When each queue query was made, in ms after `start`.
    std::vector<uint64_t> QueryTimes(uint64_t start) {
        // The worker appends to the call log while it runs, so the lock is held for the whole
        // loop.
        auto lock = sim->Lock();
        std::vector<uint64_t> at;
        for (const auto& c : converter->calls)
            if (c.call == sim::Call::GetQueueStatus) at.push_back(c.at - start);
        return at;
    }
    std::vector<uint8_t> Stream() const { return drv->AcqStream->Bytes(); }
    // The stream holds the board's bytes from the first on, each once.
    void ExpectBoardPrefix() {
        auto bytes = Stream();
        // Compares with the board's own sequence from offset 0. A result equal to the length means
        // that no byte differs; a lost or doubled byte would shift the rest and show up as an
        // earlier index.
        EXPECT_EQ(board->Mismatch(bytes.data(), bytes.size(), 0), bytes.size());
    }
    size_t Count(const std::string& line) const {
        auto lines = trace.Lines();
        return size_t(std::count(lines.begin(), lines.end(), line));
    }
    // The two flags behave differently: storing passes work out kFrameComplete anew and can take
    // it back, while kSilenceSeen stays set when data returns.
    bool FrameComplete() const { return drv->StatusFlags[TVAZEZ8::kFrameComplete]; }
    bool SilenceSeen() const { return drv->StatusFlags[TVAZEZ8::kSilenceSeen]; }

    std::shared_ptr<sim::Converter> converter;
    std::shared_ptr<StreamBoard> board;
    std::unique_ptr<TVAZEZ8> drv;
    TFTDIThread* thread = nullptr;

  private:
    // Set by StartThread, and tells the destructor that there is a running or parked worker to end
    // before the delete.
    bool started_ = false;
};

// The state that the other tests build on. As the thread starts suspended, a test can call RunPass
// from its own thread with no worker pass beside it.
TEST_F(AcqTest, NewThreadIsSuspendedAndFreesItself) {
    EXPECT_TRUE(thread->Suspended());
    EXPECT_TRUE(thread->FreeOnTerminate());
    EXPECT_FALSE(thread->Terminated());
    EXPECT_EQ(thread->PollDelay.load(), 0u);
    EXPECT_EQ(thread->SilenceTime.load(), 0u);
    EXPECT_EQ(thread->FrameEvent, drv->FrameEvent.get());
}

// Two storing passes in a row append to the stream, and each signals FrameEvent; the empty pass
// before them does neither. WaitFor(0) polls the event without blocking.
TEST_F(AcqTest, StoresWhileMeasuringAndSignalsTheFrameEvent) {
    drv->Measuring = true;
    thread->RunPass(); // nothing queued
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Timeout);
    // Zero stands for "no byte has come yet", which the silence test relies on, so an empty pass
    // has to leave it alone.
    EXPECT_EQ(drv->LastRxTick.load(), 0u);

    Queue({1, 2, 3, 4, 5});
    // The virtual clock stands still during a direct pass, so the tick read here equals the one
    // the pass notes.
    uint32_t tick = platform::GetTickCount();
    thread->RunPass();
    EXPECT_EQ(Stream(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drv->AcqStream->Position(), 5);
    // A pass that stores its bytes leaves the count at 0. One that drops them leaves the number it
    // read, as the 50 in the next test shows.
    EXPECT_EQ(RxQueueCount.load(), 0u);
    EXPECT_EQ(drv->LastRxTick.load(), tick);
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Signaled);

    Queue({6, 7});
    thread->RunPass();
    EXPECT_EQ(Stream(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Signaled);
}

// Without Measuring the queue is still emptied and the arrival noted, so silence is timed outside
// a measurement too. The stream, the event and the frame flag stay untouched.
TEST_F(AcqTest, BytesArrivingWhileNotMeasuringAreReadAndDropped) {
    Queue(std::vector<uint8_t>(50, 0x42));
    // Moves the clock on after queueing, so that the check of LastRxTick tells the time of the
    // pass from the time the bytes were queued.
    clock.Advance(123);
    uint32_t tick = platform::GetTickCount();
    thread->RunPass();
    EXPECT_EQ(drv->AcqStream->Size(), 0);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(RxQueueCount.load(), 50u);
    EXPECT_EQ(drv->LastRxTick.load(), tick);
    EXPECT_EQ(InBuffer[0], 0x42);
    EXPECT_EQ(InBuffer[49], 0x42);
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Timeout);
    EXPECT_FALSE(FrameComplete());
}

// One pass over `size` bytes with or without the mark at their end, and whether the pass then
// reports a complete frame.
struct FrameEndCase {
    size_t size;
    bool mark;
    bool complete;
};

class AcqFrameEnd : public AcqTest, public ::testing::WithParamInterface<FrameEndCase> {};

// The position has to be above 100 before a pass looks for the mark. 100 bytes ending in the mark
// give no flag and no trace line; 101 give both, the line reading "position 101 - size 101".
TEST_P(AcqFrameEnd, TestedOnlyPastPosition100) {
    const auto& p = GetParam();
    drv->Measuring = true;
    Queue(Frame(p.size, p.mark));
    thread->RunPass();
    EXPECT_EQ(drv->AcqStream->Position(), int64_t(p.size));
    EXPECT_EQ(FrameComplete(), p.complete);
    std::string line =
        "3x255 ms position " + std::to_string(p.size) + " - size " + std::to_string(p.size);
    EXPECT_EQ(Count(line), p.complete ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Positions, AcqFrameEnd,
                         ::testing::Values(FrameEndCase{100, true, false},
                                           FrameEndCase{101, true, true},
                                           FrameEndCase{101, false, false},
                                           FrameEndCase{3, true, false},
                                           FrameEndCase{5000, true, true}));

// The flag follows the end of the stream as it is after each storing pass. The position goes 200,
// 203, 206: marked, then ending in FF FF 00, then marked again.
TEST_F(AcqTest, FrameCompleteFallsBackWhenLaterBytesEndWithoutTheMark) {
    drv->Measuring = true;
    Queue(Frame(200, true));
    thread->RunPass();
    EXPECT_TRUE(FrameComplete());
    Queue({0xFF, 0xFF, 0x00});
    thread->RunPass();
    EXPECT_FALSE(FrameComplete());
    Queue({0xFF, 0xFF, 0xFF});
    thread->RunPass();
    EXPECT_TRUE(FrameComplete());
    EXPECT_EQ(Count("3x255 ms position 206 - size 206"), 1u);
}

// Stream contents and read position for a direct call of Check_Frame_End, with the value it
// returns and the line it traces.
struct CheckCase {
    std::vector<uint8_t> bytes;
    int64_t position; // -1: at the end
    int32_t result;
    std::string line; // empty: no trace
};

class AcqCheckFrameEnd : public AcqTest, public ::testing::WithParamInterface<CheckCase> {};

// Called directly, the check has no 100-byte threshold: three 0xFF bytes alone return 3. It looks
// at the three bytes before the position, not at the end of the stream, and returns -1 without a
// trace if they are not the mark.
TEST_P(AcqCheckFrameEnd, ReturnsThePositionWhenThreeFFEndIt) {
    const auto& p = GetParam();
    drv->AcqStream->Write(p.bytes.data(), int64_t(p.bytes.size()));
    // Writing leaves the position at the end of the data, so a case with -1 needs no move.
    if (p.position >= 0) drv->AcqStream->SetPosition(p.position);
    EXPECT_EQ(drv->Check_Frame_End(), p.result);
    auto lines = trace.Lines();
    if (p.line.empty())
        EXPECT_TRUE(lines.empty());
    else
        EXPECT_EQ(lines, std::vector<std::string>{p.line});
}

// The case at position 4 of 6 bytes shows that bytes after the position do not count: bytes 1 to 3
// are the mark, so the result is 4. Position 10 lies past the end of a 3-byte stream and gives -1.
INSTANTIATE_TEST_SUITE_P(
    Streams, AcqCheckFrameEnd,
    ::testing::Values(CheckCase{{}, -1, -1, ""}, CheckCase{{0xFF, 0xFF}, -1, -1, ""},
                      CheckCase{{0xFF, 0xFF, 0xFF}, -1, 3, "3x255 ms position 3 - size 3"},
                      CheckCase{{7, 0xFF, 0xFF, 0xFF}, -1, 4, "3x255 ms position 4 - size 4"},
                      CheckCase{{0xFF, 0xFF, 0xFF, 7}, -1, -1, ""},
                      CheckCase{{0xFF, 0x7F, 0xFF}, -1, -1, ""},
                      CheckCase{{1, 0xFF, 0xFF, 0xFF, 2, 3}, 4, 4, "3x255 ms position 4 - size 6"},
                      CheckCase{{0xFF, 0xFF, 0xFF}, 10, -1, ""}));

TEST_F(AcqTest, CheckFrameEndWithoutAStream) {
    // The stream belongs to the driver and may be absent, so both the check and a measuring pass
    // have to cope with a null one.
    drv->AcqStream.reset();
    EXPECT_EQ(drv->Check_Frame_End(), -1);
    // A pass stores nothing and makes no frame end test, but still notes the arrival.
    drv->Measuring = true;
    Queue(Frame(200, true));
    thread->RunPass();
    EXPECT_FALSE(FrameComplete());
    EXPECT_NE(drv->LastRxTick.load(), 0u);
    EXPECT_EQ(RxQueueCount.load(), 200u);
}

// Times are 64-bit clock values. The driver keeps the low 32 bits as its tick, so a `now` above
// 0xFFFFFFFF stands for a tick count that has wrapped.
struct SilenceCase {
    uint64_t last_rx;
    uint64_t now;
    uint32_t silence_time;
    bool silence;
};

class AcqSilence : public AcqTest, public ::testing::WithParamInterface<SilenceCase> {};

// The limit itself is not yet silence: 500 ms sets SilenceTime but neither the flag nor a trace
// line, 501 ms gives all three.
TEST_P(AcqSilence, ReportedAbove500ms) {
    const auto& p = GetParam();
    drv->LastRxTick = uint32_t(p.last_rx);
    clock.Set(p.now);
    thread->RunPass();
    EXPECT_EQ(thread->SilenceTime.load(), p.silence_time);
    EXPECT_EQ(SilenceSeen(), p.silence);
    EXPECT_EQ(Count(kSilenceLine), p.silence ? 1u : 0u);
    // Each quiet pass while the silence lasts reports it again.
    clock.Set(p.now);
    thread->RunPass();
    EXPECT_EQ(Count(kSilenceLine), p.silence ? 2u : 0u);
}

// The unsigned difference carries over the wrap: 0x1000000F4 has the tick 0xF4, and 0xF4 -
// 0xFFFFFF00 is 0x1F4, or 500, in 32 bits. One tick later it is 501 and counts as silence.
INSTANTIATE_TEST_SUITE_P(Boundaries, AcqSilence,
                         ::testing::Values(SilenceCase{5000, 5500, 500, false},
                                           SilenceCase{5000, 5501, 501, true},
                                           // The tick count wraps between the arrival and the pass.
                                           SilenceCase{0xFFFFFF00, 0x1000000F4, 500, false},
                                           SilenceCase{0xFFFFFF00, 0x1000000F5, 501, true}));

// LastRxTick is still 0 here. Were it taken for a real arrival at tick 0, each of these times
// would be far above the 500 ms limit.
TEST_F(AcqTest, NoSilenceBeforeTheFirstByte) {
    for (uint64_t now : {10'000ull, 1'000'000ull, 0xFFFF'FFFFull}) {
        clock.Set(now);
        thread->RunPass();
    }
    EXPECT_EQ(thread->SilenceTime.load(), 0u);
    EXPECT_FALSE(SilenceSeen());
    EXPECT_EQ(Count(kSilenceLine), 0u);
}

// The byte ends the silence, so the second pass adds no line, but the flag remains as a record
// that there was one.
TEST_F(AcqTest, SilenceSeenStaysOnceDataComesBack) {
    drv->LastRxTick = 1000;
    clock.Set(2000);
    thread->RunPass();
    ASSERT_TRUE(SilenceSeen());
    Queue({1});
    thread->RunPass();
    EXPECT_TRUE(SilenceSeen());
    EXPECT_EQ(Count(kSilenceLine), 1u);
}

// A pass takes at most one InBuffer, 65536 bytes, and leaves the rest queued for the next. Nothing
// may be lost or repeated where two passes meet.
TEST_F(AcqTest, QueueLargerThanInBufferIsTakenOverSeveralPasses) {
    constexpr uint64_t kTotal = 150'000;
    drv->Measuring = true;
    board->SetLimit(kTotal);
    board->Start(clock.NowMs());
    // The board sends 200 bytes per ms, so 150,000 bytes take 750 ms.
    clock.Advance(kTotal / 200); // all of it is due now
    std::vector<int64_t> sizes;
    std::vector<uint32_t> pending_after;
    for (int pass = 0; pass < 4; ++pass) {
        thread->RunPass();
        sizes.push_back(drv->AcqStream->Size());
        pending_after.push_back(uint32_t(Pending()));
    }
    // Two full buffers, then the remaining 18,928 bytes, then a pass that finds nothing and leaves
    // the stream and the frame flag as they were.
    EXPECT_EQ(sizes, (std::vector<int64_t>{65536, 131072, 150000, 150000}));
    EXPECT_EQ(pending_after, (std::vector<uint32_t>{150000 - 65536, 150000 - 131072, 0, 0}));
    EXPECT_EQ(board->Produced(), kTotal);
    ExpectBoardPrefix();
    // 150 whole frames: the last pass found the mark at the end.
    EXPECT_TRUE(FrameComplete());
}

struct StopCase {
    uint64_t start;
    uint64_t waited; // ms of the platform clock the stop spends
};

class AcqStopSuspended : public AcqTest, public ::testing::WithParamInterface<StopCase> {};

// Stopping a thread that is suspended already still traces its line and spends its 10 ms, and
// reports success.
TEST_P(AcqStopSuspended, PumpsAbout10msAndReturnsTrue) {
    const auto& p = GetParam();
    clock.Set(p.start);
    // Setting up the fixture may have pumped already, so the count starts from here.
    pumps = 0;
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kStopLine});
    // It pumps, then sleeps until the window has an event or the 10 ms are up.
    EXPECT_EQ(pumps, p.waited > 0 ? 1 : 0);
    EXPECT_EQ(clock.NowMs(), p.start + p.waited);
    EXPECT_TRUE(thread->Suspended());
}

// The end of the wait is a 32-bit tick. From 0xFFFFFFF5 it is 0xFFFFFFFF, still above the start;
// from 0xFFFFFFF8 it wraps to 2, which is below the current tick, so the stop neither pumps nor
// waits.
INSTANTIATE_TEST_SUITE_P(Ticks, AcqStopSuspended,
                         ::testing::Values(StopCase{1000, 10}, StopCase{0xFFFFFFF5, 10},
                                           // t wraps past zero: the unsigned test ends the
                                           // loop at once
                                           StopCase{0xFFFFFFF8, 0}));

// A pump at once, then one for each event. The end of the 10 ms brings no further pump, so the
// list stops at 7.
TEST_F(AcqTest, StopPumpsAtEachWindowEventWithinItsTenMs) {
    // Window events at 3 and 7 ms wake the stop's sleep; each is handled by a pump.
    const uint64_t start = clock.NowMs();
    clock.WakeAt(start + 3);
    clock.WakeAt(start + 7);
    std::vector<uint64_t> at;
    on_pump = [&] { at.push_back(clock.NowMs() - start); };
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 3, 7}));
    EXPECT_EQ(clock.NowMs(), start + 10);
}

// Follows one worker through run, halt and resume. The stream is compared with the board's bytes
// while the worker is parked, as a pass could otherwise be writing to it.
TEST_F(AcqTest, RunningThreadCollectsAndIsParkedByStop_acquisition) {
    drv->Measuring = true;
    board->Start(clock.NowMs());
    StartThread();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() >= 3000; }));
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_TRUE(thread->Suspended());
    EXPECT_EQ(Count(kStopLine), 1u);
    EXPECT_EQ(Count(kNotSuspendedLine), 0u);
    int64_t parked_size = drv->AcqStream->Size();
    ExpectBoardPrefix();
    // Parked, it reads nothing more, however much the board has sent meanwhile.
    clock.Advance(50);
    // The 50 ms just added make 10,000 more bytes due. Yielding gives a worker that was not really
    // parked real time to fetch them, which the virtual clock alone would not.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_EQ(drv->AcqStream->Size(), parked_size);

    // Resumed, it picks up where it stopped: nothing lost, nothing twice.
    thread->Resume();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() >= parked_size + 20000; }));
    EXPECT_TRUE(thread->Stop_acquisition());
    ExpectBoardPrefix();
    EXPECT_EQ(Count(kNotSuspendedLine), 0u);
}

// A worker with nothing to read sleeps with no time limit (no byte has ever come, so
// no silence is due); a halt or a termination wakes it at once.
TEST_F(AcqTest, HaltedWorkerWakesFromItsWait) {
    StartThread();
    // One query means that the worker has made its first pass and is at its wait or on the way to
    // it.
    ASSERT_TRUE(Eventually([&] { return Queries() > 0; }));
    const uint64_t now = clock.NowMs();
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_EQ(Count(kNotSuspendedLine), 0u);
    // It slept: one pass, no time moved while it waited.
    EXPECT_EQ(Queries(), 1u);
    // The 10 ms are those of Stop_acquisition's own pumping; the worker's wait adds nothing.
    EXPECT_EQ(clock.NowMs(), now + 10);
}

// Terminate alone has to end the sleep, without a Resume or any input. The query count of 1 shows
// that the worker ends without making another pass.
TEST_F(AcqTest, TerminatedWorkerWakesFromItsWait) {
    StartThread();
    ASSERT_TRUE(Eventually([&] { return Queries() > 0; }));
    thread->Terminate();
    ASSERT_TRUE(Eventually([&] { return thread->Finished(); }));
    EXPECT_EQ(Queries(), 1u);
}

// With no byte received so far the worker's wait has no time limit, so the arrival itself has to
// wake it.
TEST_F(AcqTest, WorkerWakesWhenBytesAreQueued) {
    drv->Measuring = true;
    StartThread();
    ASSERT_TRUE(Eventually([&] { return Queries() > 0; }));
    Queue({1, 2, 3});
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() == 3; }));
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_EQ(Stream(), (std::vector<uint8_t>{1, 2, 3}));
}

// While the board is silent the worker reports it on the first pass past 500 ms, then
// every 100 ms: at most 10 lines a second of the platform clock.
TEST_F(AcqTest, SilenceTraceIsBounded) {
    const uint64_t start = clock.NowMs();
    // Stands in for an arrival at the start, so that the silence is timed from there; with 0 no
    // silence would be reported.
    drv->LastRxTick = uint32_t(start);
    StartThread();
    ASSERT_TRUE(Eventually([&] { return Count(kSilenceLine) >= 20; }));
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_TRUE(SilenceSeen());
    const std::vector<uint64_t> at = QueryTimes(start);
    // Passes (one query each) at 0, 501, 601, 701, ...; each after the first reports.
    ASSERT_GE(at.size(), 21u);
    EXPECT_EQ(at[0], 0u);
    // The first report needs more than 500 ms, hence 501; the others follow 100 ms apart, so at[3]
    // is 501 + 200 = 701.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i], 501 + 100 * (i - 1)) << i;
    EXPECT_EQ(Count(kSilenceLine), at.size() - 1);
}

// Flush_Input and the worker compete for the same queue, and whichever reads a byte owns it. No
// order is expected between them, just that the totals add up.
TEST_F(AcqTest, CommandsAndARunningThreadShareTheLinkWithoutLosingBytes) {
    drv->Measuring = true;
    board->Start(clock.NowMs());
    StartThread();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() > 0; }));
    // The input flush of the commands reads the queue and clears InBuffer; without a
    // board open it purges nothing, so every byte it takes is counted here.
    uint64_t taken_here = 0;
    for (int i = 0; i < 300; ++i) {
        taken_here += uint64_t(drv->Flush_Input());
        std::this_thread::yield();
    }
    // The worker is parked and the board stopped before the sum, so that none of its terms can
    // change. Each byte produced is then in the stream, taken by a flush or still queued.
    ASSERT_TRUE(thread->Stop_acquisition());
    board->Stop();
    EXPECT_EQ(board->Produced(), uint64_t(drv->AcqStream->Size()) + taken_here + Pending());
}

// Attaching and detaching a socket while the worker collects: the worker stays on the
// USB link, and neither transport takes its bytes.
TEST_F(AcqTest, SwitchingTheTransportLeavesTheRunningWorkerAlone) {
    drv->Measuring = true;
    board->Start(clock.NowMs());
    StartThread();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() > 0; }));
    TClientSocket socket; // never opened: nothing waits on it
    uint64_t taken_here = 0;
    for (int i = 0; i < 100; ++i) {
        // While the socket is attached, commands go to it and not to USB: with the socket closed a
        // send fails and a flush takes 0 bytes. After the detach the flush reads the USB queue
        // again, so what it takes is added to the sum.
        AttachWifiSocket(*drv, socket);
        EXPECT_EQ(drv->Send_Frame(2), -1);
        EXPECT_EQ(drv->Flush_Input(), 0);
        DetachWifiSocket(*drv);
        taken_here += uint64_t(drv->Flush_Input());
        std::this_thread::yield();
    }
    ASSERT_TRUE(thread->Stop_acquisition());
    board->Stop();
    EXPECT_EQ(board->Produced(), uint64_t(drv->AcqStream->Size()) + taken_here + Pending());
}

class AcqStopMeasure : public AcqTest, public ::testing::WithParamInterface<int32_t> {};

// Stop_Measure has to park the worker before it drains the link, or the two would take bytes from
// each other. The command and the result depend on the board type: 0x15 and 2 for type 88, 0x0E
// and 11 for type 1.
TEST_P(AcqStopMeasure, HaltsARunningThreadBeforeTheDrain) {
    const int32_t type = GetParam();
    drv->Opened = true;
    drv->BoardType = type;
    drv->Measuring = true;
    // Stop_Measure finds the worker through AcqThread; with a null pointer there it halts nothing.
    AcqThread = thread;
    board->Start(clock.NowMs());
    StartThread();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() >= 3000; }));

    EXPECT_EQ(drv->Stop_Measure(), type == 88 ? 2 : 11);
    EXPECT_TRUE(thread->Suspended());
    EXPECT_FALSE(drv->Measuring.load());
    EXPECT_FALSE(board->Streaming());
    EXPECT_EQ(Count(kStopLine), 1u);
    EXPECT_EQ(Count(kNotSuspendedLine), 0u);
    // Bytes drained after the halt are not in the stream, but what the worker stored before it has
    // to be whole and without gaps.
    ExpectBoardPrefix();
    {
        auto lock = sim->Lock();
        ASSERT_GE(converter->written.size(), 2u);
        EXPECT_EQ(converter->written.front(), type == 88 ? 0x15 : 0x0E);
        EXPECT_EQ(converter->written.back(), 0xFF);
    }
    EXPECT_EQ(Pending(), 0u); // drained
}

INSTANTIATE_TEST_SUITE_P(BoardTypes, AcqStopMeasure, ::testing::Values(88, 1));

namespace {

// Each pass makes one queue query, so a count that stays the same shows that the worker is making
// no passes.
size_t Polls(sim::SimBackend& sim, const sim::Converter& converter) {
    auto lock = sim.Lock();
    return converter.CountCalls(sim::Call::GetQueueStatus);
}

} // namespace

// Aims at the moment when the worker is just waking: a stop that comes then must not be lost. The
// many rounds vary where in its start the worker is caught.
TEST_F(AcqTest, StopRightAfterResumeLeavesTheWorkerParked) {
    StartThread();
    for (int round = 0; round < 200; ++round) {
        thread->Resume();
        ASSERT_TRUE(thread->Stop_acquisition()) << "round " << round;
        const size_t polls = Polls(*sim, *converter);
        // Real time, in which a worker that missed the halt would make another pass and raise the
        // count.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(Polls(*sim, *converter), polls) << "the worker ran on, round " << round;
    }
    EXPECT_EQ(Count(kNotSuspendedLine), 0u);
}

// Runs the whole life of a driver and its worker many times, with a stop and a close each
// following closely on a Resume, to catch a worker that outlives its driver or is never freed.
TEST_F(AcqTest, ResumeStopResumeCloseAndFreeTheDriverOverAndOver) {
    // Includes the fixture's own suspended thread, so the count has to come back to this value and
    // not to zero.
    const size_t before = TThread::Count();
    for (int round = 0; round < 300; ++round) {
        // The first round uses the link that the fixture opened; a close ends it, so later rounds
        // open it again.
        if (!LinkOpen) {
            ASSERT_EQ(Open_Link(0), 0);
        }
        auto d = std::make_unique<TVAZEZ8>();
        BoardDriver = d.get();
        d->Opened = true;
        d->BoardType = 88;
        // Left to free itself, so there is no delete here. After Close_Device has let go of it,
        // `t` may point to a freed object.
        auto* t = new TFTDIThread(d->FrameEvent.get());
        AcqThread = t;
        t->Resume();
        d->Stop_Measure();
        t->Resume();
        ASSERT_EQ(d->Close_Device(), 1) << "round " << round;
        EXPECT_EQ(AcqThread.load(), nullptr);
        BoardDriver = nullptr;
        d.reset();
    }
    // Each thread was halted by a stop, let go of, and has ended and freed itself.
    EXPECT_TRUE(Eventually([&] { return TThread::Count() == before; }));
}

// An exception inside a pass is caught and traced, and the worker parks. If it ended instead it
// would free itself, and AcqThread would no longer hold it for the later stop.
TEST_F(AcqTest, APassThatRaisesParksTheWorkerInsteadOfEndingIt) {
    // The sink runs inside the pass: an allocation failing there leaves the pass.
    TraceSink previous = SetTraceSink([record = trace.Sink()](std::string_view line) {
        if (line == kSilenceLine) throw std::bad_alloc();
        record(line);
    });
    drv->Opened = true;
    drv->BoardType = 88;
    drv->LastRxTick = 1000;
    clock.Set(5000);    // silent for long: the first pass traces
    AcqThread = thread; // set to free itself, as Open_Device makes it
    thread->Resume();
    EXPECT_TRUE(Eventually([&] { return thread->Suspended(); }));
    EXPECT_EQ(Count("**** acquisition exception: std::bad_alloc"), 1u);
    EXPECT_EQ(AcqThread.load(), thread);
    // The stop finds it where it was.
    EXPECT_EQ(drv->Stop_Measure(), 2);
    EXPECT_EQ(Count(kNotSuspendedLine), 0u);
    SetTraceSink(std::move(previous));
}

// Uses Resume and not StartThread, which would turn off the self-freeing under test.
TEST_F(AcqTest, AThreadThatFreesItselfClearsAcqThread) {
    AcqThread = thread;
    thread->Resume();
    thread->Terminate();
    // Nothing may use the object from here on. The destructor deletes a null pointer, which does
    // nothing.
    thread = nullptr; // frees itself from here on
    ASSERT_TRUE(Eventually([] { return AcqThread.load() == nullptr; }));
    drv->Opened = true;
    drv->BoardType = 88;
    // With no worker left the stop still sends its command and returns 2, but there is nothing to
    // halt, so no stop line is traced.
    EXPECT_EQ(drv->Stop_Measure(), 2);
    EXPECT_EQ(Count(kStopLine), 0u);
}

TEST_F(AcqTest, TheWorkerTracesOffTheLinkLock) {
    // A sink that blocks, as a full stderr pipe under --trace does, while the worker
    // traces: link calls of other threads go on meanwhile.
    std::promise<void> in_sink;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Lets just the first silence line block. A second set_value on the same promise would throw
    // inside the sink.
    std::atomic<bool> first{true};
    TraceSink previous = SetTraceSink([&](std::string_view line) {
        if (line == kSilenceLine && first.exchange(false)) {
            in_sink.set_value();
            released.wait();
        }
    });
    drv->LastRxTick = 1000;
    clock.Set(5000);
    StartThread();
    ASSERT_EQ(in_sink.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Runs on another thread, so that a link call stuck behind the worker shows up as a timeout
    // and does not hang the test.
    auto query = std::async(std::launch::async, [] { return Get_Link_Queue(); });
    const bool went_on = query.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The sink is released before the result is checked and fetched: query.get() would otherwise
    // wait for good if the call did depend on the worker.
    release.set_value();
    EXPECT_TRUE(went_on) << "a link call waited for the worker's trace";
    EXPECT_EQ(query.get(), d2xx::FT_OK);
    EXPECT_TRUE(thread->Stop_acquisition());
    // The sink refers to locals of this test, so the worker is parked and the earlier sink put
    // back before they go out of scope.
    SetTraceSink(std::move(previous));
}

// The close fails with -3 as the device is gone, but the running worker is halted before it
// returns. Opened and AcqThread keep their values.
TEST_F(AcqTest, CloseWithTheBoardGoneHaltsTheWorkerFirst) {
    drv->Opened = true;
    drv->BoardType = 88;
    AcqThread = thread;
    StartThread();
    ASSERT_TRUE(Eventually([&] { return Polls(*sim, *converter) > 0; }));
    {
        auto lock = sim->Lock();
        converter->unplugged = true;
    }
    // Leaves just the lines of the close itself to compare.
    trace.Clear();
    EXPECT_EQ(drv->Close_Device(), -3);
    EXPECT_TRUE(thread->Suspended());
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kStopLine});
    EXPECT_TRUE(drv->Opened);
    EXPECT_EQ(AcqThread.load(), thread);
    // What the window does next: it frees the driver, which the parked worker never sees.
    BoardDriver = nullptr;
    drv.reset();
}

// A parked worker (never resumed, or halted already) needs no halt: the device being
// gone ends the close at once, with no trace line and no pump.
class CloseWithTheBoardGone : public AcqTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks the kind of parked worker: false for one that has not run, true for one
// started and then halted. Both have to come out of the failed close unchanged.
TEST_P(CloseWithTheBoardGone, LeavesAParkedWorkerAsItIs) {
    drv->Opened = true;
    drv->BoardType = 88;
    AcqThread = thread;
    if (GetParam()) {
        StartThread();
        ASSERT_TRUE(thread->Stop_acquisition());
    }
    {
        auto lock = sim->Lock();
        converter->unplugged = true;
    }
    // The halted case has traced a stop line of its own, which must not count against the close.
    trace.Clear();
    const int pumps_before = pumps;
    const uint64_t before = clock.NowMs();
    EXPECT_EQ(drv->Close_Device(), -3);
    EXPECT_TRUE(thread->Suspended());
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{});
    EXPECT_EQ(pumps, pumps_before);
    EXPECT_EQ(clock.NowMs(), before);
    EXPECT_EQ(AcqThread.load(), thread);
}

INSTANTIATE_TEST_SUITE_P(Worker, CloseWithTheBoardGone, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "halted" : "never_ran"; });

namespace {

// The sim backend, with a hook that runs on one thread right after a queue query that
// found bytes: the moment between a query and the read it leads to.
class QueryHookBackend : public d2xx::Backend {
  public:
    // Shares ownership of the simulated backend and forwards each call to it, so a handle opened
    // before the switch remains usable.
    explicit QueryHookBackend(std::shared_ptr<sim::SimBackend> sim) : sim_(std::move(sim)) {}

    // A default id matches no running thread, so the hook stays off until a test sets this.
    std::thread::id hooked;
    std::function<void()> after_query; // runs once

    std::string Name() const override { return "hooked sim"; }
    d2xx::FT_STATUS ListDevices(void* a, void* b, d2xx::DWORD f) override {
        return sim_->ListDevices(a, b, f);
    }
    d2xx::FT_STATUS Open(int i, d2xx::FT_HANDLE* h) override { return sim_->Open(i, h); }
    d2xx::FT_STATUS Close(d2xx::FT_HANDLE h) override { return sim_->Close(h); }
    d2xx::FT_STATUS Read(d2xx::FT_HANDLE h, void* b, d2xx::DWORD n, d2xx::DWORD* got) override {
        return sim_->Read(h, b, n, got);
    }
    d2xx::FT_STATUS Write(d2xx::FT_HANDLE h, const void* b, d2xx::DWORD n,
                          d2xx::DWORD* put) override {
        return sim_->Write(h, b, n, put);
    }
    d2xx::FT_STATUS SetBaudRate(d2xx::FT_HANDLE h, d2xx::ULONG baud) override {
        return sim_->SetBaudRate(h, baud);
    }
    d2xx::FT_STATUS SetDataCharacteristics(d2xx::FT_HANDLE h, d2xx::UCHAR bits, d2xx::UCHAR stop,
                                           d2xx::UCHAR parity) override {
        return sim_->SetDataCharacteristics(h, bits, stop, parity);
    }
    d2xx::FT_STATUS SetFlowControl(d2xx::FT_HANDLE h, d2xx::USHORT flow, d2xx::UCHAR xon,
                                   d2xx::UCHAR xoff) override {
        return sim_->SetFlowControl(h, flow, xon, xoff);
    }
    d2xx::FT_STATUS Purge(d2xx::FT_HANDLE h, d2xx::ULONG mask) override {
        return sim_->Purge(h, mask);
    }
    d2xx::FT_STATUS GetQueueStatus(d2xx::FT_HANDLE h, d2xx::DWORD* rx) override {
        d2xx::FT_STATUS st = sim_->GetQueueStatus(h, rx);
        // The thread id is tested before after_query, so other threads do not touch the function
        // object while the hooked one moves it out.
        if (st == d2xx::FT_OK && *rx > 0 && std::this_thread::get_id() == hooked && after_query) {
            // Moved out and cleared before it runs, so that a query made from within the hook
            // cannot start it again.
            auto hook = std::move(after_query);
            after_query = nullptr;
            hook();
        }
        return st;
    }
    d2xx::FT_STATUS GetDeviceInfo(d2xx::FT_HANDLE h, d2xx::FT_DEVICE* type, d2xx::DWORD* id,
                                  char* serial, char* description, void* dummy) override {
        return sim_->GetDeviceInfo(h, type, id, serial, description, dummy);
    }
    d2xx::FT_STATUS GetDriverVersion(d2xx::FT_HANDLE h, d2xx::DWORD* version) override {
        return sim_->GetDriverVersion(h, version);
    }

  private:
    std::shared_ptr<sim::SimBackend> sim_;
};

// A driver call that first queries the queue and then reads it, the bytes waiting for it, and the
// count it should return.
struct OneStepCase {
    const char* name;
    std::vector<uint8_t> queued;
    std::function<int32_t(TVAZEZ8&)> run;
    int32_t result;
};

} // namespace

class AcqOneStep : public AcqTest, public ::testing::WithParamInterface<OneStepCase> {};

// Query and read have to be one step under the link lock. If a worker pass got in between, the
// call would go on to read bytes that are no longer there.
TEST_P(AcqOneStep, NoWorkerPassBetweenAQueueQueryAndItsRead) {
    const auto& p = GetParam();
    auto hooked = std::make_shared<QueryHookBackend>(sim);
    d2xx::SetBackend(hooked);
    // With Measuring on, bytes taken by a worker pass end up in the stream, where the last check
    // can see them.
    drv->Measuring = true;
    Queue(p.queued);
    // A worker pass, offered right after the query: it must wait for the read.
    std::promise<void> go;
    std::promise<void> done;
    // A plain std::thread makes the pass, while the fixture's own thread stays suspended. It
    // starts on the hook's signal, so it cannot empty the queue before the query.
    std::thread worker([&, started = go.get_future()]() mutable {
        started.wait();
        thread->RunPass();
        done.set_value();
    });
    auto passed = done.get_future();
    hooked->hooked = std::this_thread::get_id();
    hooked->after_query = [&] {
        go.set_value();
        // The wait is bounded because the pass should be blocked on the lock that this call holds:
        // it can finish only after the hook returns, and an unlimited wait would be a deadlock.
        passed.wait_for(std::chrono::milliseconds(100));
    };
    EXPECT_EQ(p.run(*drv), p.result);
    worker.join();
    // The pass ran after the call had emptied the queue, so it found nothing to store.
    EXPECT_EQ(drv->AcqStream->Size(), 0) << "the worker took bytes the call had counted";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AcqOneStep,
    ::testing::Values(OneStepCase{"input_flush",
                                  {1, 2, 3, 4, 5, 6},
                                  [](TVAZEZ8& d) { return d.Flush_Input(); },
                                  6},
                      OneStepCase{"reply_wait",
                                  {0x0D, 0x01, 0x1F, 0xFF},
                                  [](TVAZEZ8& d) {
                                      // The reply wait is told to expect all 4 queued bytes, so it
                                      // returns 4 with the reply in InBuffer.
                                      d.ExpectedLength = 4;
                                      int32_t n = d.Wait_Reply();
                                      EXPECT_EQ(std::vector<uint8_t>(InBuffer, InBuffer + 4),
                                                (std::vector<uint8_t>{0x0D, 0x01, 0x1F, 0xFF}));
                                      return n;
                                  },
                                  4}),
    [](const auto& info) { return std::string(info.param.name); });
