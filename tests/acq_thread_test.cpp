/*
 * Tests the driver's acquisition thread against a simulated board, in part by calling RunPass()
 * from the test itself and in part by letting the real thread run. The fixture opens a link to a
 * simulated converter with a StreamBoard as its peer, then builds the driver and a suspended
 * thread. Bytes enter through Queue() or the streaming board and are looked for in the driver's
 * AcqStream, its status flags and the trace lines. Time is the simulated clock's, so expected
 * ticks and waits are exact. Converter state is read under the backend's lock, because a running
 * worker uses it too.
 */
#include "fixture.h"

#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "sim/stream_board.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

using sim::StreamBoard;

namespace {

constexpr uint32_t kFrame = 1000;
// Count() compares whole lines, so these texts must match the driver's trace exactly.
const std::string kStopLine = " ** Stop_acquisition **";
const std::string kNotSuspendedLine = " ** thread not suspended **";
const std::string kSilenceLine = "* SILENCE 500 ms";

// Spins until cond holds; the bound only ends a hung test.
template <class F> bool Eventually(F cond) {
    // Measured in real time, since the simulated clock can stand still while the worker sleeps.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The filler is 0x01, so 0xFF occurs only in the three-byte mark at the end.
std::vector<uint8_t> Frame(size_t size, bool with_mark) {
    std::vector<uint8_t> bytes(size, 0x01);
    if (with_mark)
        for (size_t i = size >= 3 ? size - 3 : 0; i < size; ++i) bytes[i] = 0xFF;
    return bytes;
}

} // namespace

// Owns the thread through a raw pointer and deletes it in the destructor body. drv, whose
// FrameEvent the thread holds, is a member and so goes only afterwards.
class AcqTest : public SimFixture {
  protected:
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
    ~AcqTest() override {
        AcqThread = nullptr;
        if (started_) {
            thread->Terminate();
            // A parked thread has to run again to notice that it was terminated. It must have
            // ended before it is deleted.
            thread->Resume();
            thread->WaitFor();
        }
        delete thread;
        BoardDriver = nullptr;
    }

    // Runs the thread for real; the test ends it and frees it.
    void StartThread() {
        // Threads free themselves by default; with that left on, the destructor would delete this
        // one a second time.
        thread->SetFreeOnTerminate(false);
        started_ = true;
        thread->Resume();
    }

    void Queue(const std::vector<uint8_t>& bytes) {
        auto lock = sim->Lock();
        // Stamped with the present time, so the next pass can read the bytes without the clock
        // moving.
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
        // start must not be later than the first query, or the unsigned difference wraps.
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
        // The check passes when Mismatch() returns the full length; a lost or repeated byte should
        // give an earlier index.
        EXPECT_EQ(board->Mismatch(bytes.data(), bytes.size(), 0), bytes.size());
    }
    size_t Count(const std::string& line) const {
        auto lines = trace.Lines();
        return size_t(std::count(lines.begin(), lines.end(), line));
    }
    bool FrameComplete() const { return drv->StatusFlags[TVAZEZ8::kFrameComplete]; }
    bool SilenceSeen() const { return drv->StatusFlags[TVAZEZ8::kSilenceSeen]; }

    std::shared_ptr<sim::Converter> converter;
    std::shared_ptr<StreamBoard> board;
    std::unique_ptr<TVAZEZ8> drv;
    TFTDIThread* thread = nullptr;

  private:
    bool started_ = false;
};

TEST_F(AcqTest, NewThreadIsSuspendedAndFreesItself) {
    EXPECT_TRUE(thread->Suspended());
    EXPECT_TRUE(thread->FreeOnTerminate());
    EXPECT_FALSE(thread->Terminated());
    EXPECT_EQ(thread->PollDelay.load(), 0u);
    EXPECT_EQ(thread->SilenceTime.load(), 0u);
    EXPECT_EQ(thread->FrameEvent, drv->FrameEvent.get());
}

TEST_F(AcqTest, StoresWhileMeasuringAndSignalsTheFrameEvent) {
    drv->Measuring = true;
    thread->RunPass(); // nothing queued
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Timeout);
    // An empty pass leaves the tick at 0, the value that means no byte has come yet.
    EXPECT_EQ(drv->LastRxTick.load(), 0u);

    Queue({1, 2, 3, 4, 5});
    // The simulated clock does not move between this and the pass, so the two ticks can be
    // compared for equality.
    uint32_t tick = GetTickCount();
    thread->RunPass();
    EXPECT_EQ(Stream(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drv->AcqStream->Position(), 5);
    EXPECT_EQ(RxQueueCount.load(), 0u);
    EXPECT_EQ(drv->LastRxTick.load(), tick);
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Signaled);

    Queue({6, 7});
    thread->RunPass();
    EXPECT_EQ(Stream(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Signaled);
}

TEST_F(AcqTest, BytesArrivingWhileNotMeasuringAreReadAndDropped) {
    Queue(std::vector<uint8_t>(50, 0x42));
    // The gap between queueing and reading shows that LastRxTick takes the time of the pass, not
    // the time the bytes were queued.
    clock.Advance(123);
    uint32_t tick = GetTickCount();
    thread->RunPass();
    EXPECT_EQ(drv->AcqStream->Size(), 0);
    EXPECT_EQ(Pending(), 0u);
    // A dropped batch leaves its count here, whereas a stored one sets it back to 0.
    EXPECT_EQ(RxQueueCount.load(), 50u);
    EXPECT_EQ(drv->LastRxTick.load(), tick);
    EXPECT_EQ(InBuffer[0], 0x42);
    EXPECT_EQ(InBuffer[49], 0x42);
    EXPECT_EQ(drv->FrameEvent->WaitFor(0), TEvent::WaitResult::Timeout);
    EXPECT_FALSE(FrameComplete());
}

// How many bytes are queued, whether they end in the mark, and whether the pass should then report
// a complete frame.
struct FrameEndCase {
    size_t size;
    bool mark;
    bool complete;
};

class AcqFrameEnd : public AcqTest, public ::testing::WithParamInterface<FrameEndCase> {};

// 100 bytes with the mark are not reported but 101 are. Check_Frame_End() would trace a line for
// any mark it found, so the missing line at 100 shows that it was not called.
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

// The flag follows the latest bytes. 200 bytes end in the mark and set it, 3 more end in 0x00 and
// clear it, and the last 3 set it again at position 200 + 3 + 3 = 206.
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

struct CheckCase {
    std::vector<uint8_t> bytes;
    int64_t position; // -1: at the end
    int32_t result;
    std::string line; // empty: no trace
};

class AcqCheckFrameEnd : public AcqTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(AcqCheckFrameEnd, ReturnsThePositionWhenThreeFFEndIt) {
    const auto& p = GetParam();
    drv->AcqStream->Write(p.bytes.data(), int64_t(p.bytes.size()));
    // With -1 the position stays where Write() left it, behind the last byte.
    if (p.position >= 0) drv->AcqStream->SetPosition(p.position);
    EXPECT_EQ(drv->Check_Frame_End(), p.result);
    auto lines = trace.Lines();
    if (p.line.empty())
        EXPECT_TRUE(lines.empty());
    else
        EXPECT_EQ(lines, std::vector<std::string>{p.line});
}

// What counts is the three bytes before the current position, not the end of the stream: position
// 4 in a six-byte stream returns 4. A position past the end, 10 in a stream of 3, returns -1.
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

struct SilenceCase {
    uint64_t last_rx;
    uint64_t now;
    uint32_t silence_time;
    bool silence;
};

class AcqSilence : public AcqTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(AcqSilence, ReportedAbove500ms) {
    const auto& p = GetParam();
    // Set directly in place of a real arrival. The cast keeps the low 32 bits, as a tick count
    // does.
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

// In the wrapped cases the later tick is only 0xF4, and 0xF4 - 0xFFFFFF00 in 32 bits is 0x1F4,
// that is 500. Exactly 500 ms is not yet silence; 501 is.
INSTANTIATE_TEST_SUITE_P(Boundaries, AcqSilence,
                         ::testing::Values(SilenceCase{5000, 5500, 500, false},
                                           SilenceCase{5000, 5501, 501, true},
                                           // The tick count wraps between the arrival and the pass.
                                           SilenceCase{0xFFFFFF00, 0x1000000F4, 500, false},
                                           SilenceCase{0xFFFFFF00, 0x1000000F5, 501, true}));

// A LastRxTick of 0 turns the silence test off, even at the highest tick value.
TEST_F(AcqTest, NoSilenceBeforeTheFirstByte) {
    for (uint64_t now : {10'000ull, 1'000'000ull, 0xFFFF'FFFFull}) {
        clock.Set(now);
        thread->RunPass();
    }
    EXPECT_EQ(thread->SilenceTime.load(), 0u);
    EXPECT_FALSE(SilenceSeen());
    EXPECT_EQ(Count(kSilenceLine), 0u);
}

// New data does not clear the flag; it only keeps the pass from reporting the silence again.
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

TEST_F(AcqTest, QueueLargerThanInBufferIsTakenOverSeveralPasses) {
    constexpr uint64_t kTotal = 150'000;
    drv->Measuring = true;
    board->SetLimit(kTotal);
    board->Start(clock.NowMs());
    // The board produces 200 bytes a ms, so 150000 bytes take 750 ms.
    clock.Advance(kTotal / 200); // all of it is due now
    std::vector<int64_t> sizes;
    std::vector<uint32_t> pending_after;
    for (int pass = 0; pass < 4; ++pass) {
        thread->RunPass();
        sizes.push_back(drv->AcqStream->Size());
        pending_after.push_back(uint32_t(Pending()));
    }
    // Each pass takes at most 65536 bytes: two full ones, then the remaining 18928, then nothing.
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

TEST_P(AcqStopSuspended, PumpsAbout10msAndReturnsTrue) {
    const auto& p = GetParam();
    clock.Set(p.start);
    pumps = 0;
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kStopLine});
    // It pumps, then sleeps until the window has an event or the 10 ms are up.
    EXPECT_EQ(pumps, p.waited > 0 ? 1 : 0);
    EXPECT_EQ(clock.NowMs(), p.start + p.waited);
    EXPECT_TRUE(thread->Suspended());
}

// 0xFFFFFFF5 + 10 is 0xFFFFFFFF and still fits in 32 bits, so the full 10 ms pass. 0xFFFFFFF8 + 10
// wraps to 2, which the present tick already exceeds.
INSTANTIATE_TEST_SUITE_P(Ticks, AcqStopSuspended,
                         ::testing::Values(StopCase{1000, 10}, StopCase{0xFFFFFFF5, 10},
                                           // t wraps past zero: the unsigned test ends the
                                           // loop at once
                                           StopCase{0xFFFFFFF8, 0}));

TEST_F(AcqTest, StopPumpsAtEachWindowEventWithinItsTenMs) {
    // Window events at 3 and 7 ms wake the stop's sleep; each is handled by a pump.
    const uint64_t start = clock.NowMs();
    clock.WakeAt(start + 3);
    clock.WakeAt(start + 7);
    std::vector<uint64_t> at;
    on_pump = [&] { at.push_back(clock.NowMs() - start); };
    EXPECT_TRUE(thread->Stop_acquisition());
    // The first pump comes before any sleep, the others at the two events. Reaching 10 ms ends the
    // loop without another pump.
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 3, 7}));
    EXPECT_EQ(clock.NowMs(), start + 10);
}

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
    // Gives a worker that failed to park real time in which to read and be caught.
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
    // The first query shows that the worker has begun its pass, so the stop meets a thread that is
    // really running.
    ASSERT_TRUE(Eventually([&] { return Queries() > 0; }));
    const uint64_t now = clock.NowMs();
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_EQ(Count(kNotSuspendedLine), 0u);
    // It slept: one pass, no time moved while it waited.
    EXPECT_EQ(Queries(), 1u);
    // The 10 ms are the stop's own pumping time; the worker's wait adds nothing.
    EXPECT_EQ(clock.NowMs(), now + 10);
}

TEST_F(AcqTest, TerminatedWorkerWakesFromItsWait) {
    StartThread();
    ASSERT_TRUE(Eventually([&] { return Queries() > 0; }));
    // No Resume() is needed here, because the worker is waiting for bytes and is not parked.
    thread->Terminate();
    ASSERT_TRUE(Eventually([&] { return thread->Finished(); }));
    EXPECT_EQ(Queries(), 1u);
}

TEST_F(AcqTest, WorkerWakesWhenBytesAreQueued) {
    drv->Measuring = true;
    StartThread();
    ASSERT_TRUE(Eventually([&] { return Queries() > 0; }));
    // The clock is not moved, so it is the queueing itself that must wake the worker.
    Queue({1, 2, 3});
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() == 3; }));
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_EQ(Stream(), (std::vector<uint8_t>{1, 2, 3}));
}

// While the board is silent the worker reports it on the first pass past 500 ms, then
// every 100 ms: at most 10 lines a second of the platform clock.
TEST_F(AcqTest, SilenceTraceIsBounded) {
    const uint64_t start = clock.NowMs();
    drv->LastRxTick = uint32_t(start);
    StartThread();
    ASSERT_TRUE(Eventually([&] { return Count(kSilenceLine) >= 20; }));
    EXPECT_TRUE(thread->Stop_acquisition());
    EXPECT_TRUE(SilenceSeen());
    const std::vector<uint64_t> at = QueryTimes(start);
    // Passes (one query each) at 0, 501, 601, 701, ...; each after the first reports.
    ASSERT_GE(at.size(), 21u);
    EXPECT_EQ(at[0], 0u);
    // For i = 3 this gives 501 + 200 = 701. The first report falls on 501 because silence must
    // exceed 500 ms.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i], 501 + 100 * (i - 1)) << i;
    EXPECT_EQ(Count(kSilenceLine), at.size() - 1);
}

TEST_F(AcqTest, CommandsAndARunningThreadShareTheLinkWithoutLosingBytes) {
    drv->Measuring = true;
    board->Start(clock.NowMs());
    StartThread();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() > 0; }));
    // The input flush of the commands reads the queue and clears InBuffer; without a
    // board open it purges nothing, so every byte it takes is counted here.
    uint64_t taken_here = 0;
    // Many short rounds with a yield between them, so that flushes and the worker's reads
    // interleave.
    for (int i = 0; i < 300; ++i) {
        taken_here += uint64_t(drv->Flush_Input());
        std::this_thread::yield();
    }
    // The worker is parked and the board stopped before the sums are taken, so that no byte moves
    // while they are compared.
    ASSERT_TRUE(thread->Stop_acquisition());
    board->Stop();
    // Each byte produced must be in exactly one place: stored in the stream, taken by a flush, or
    // still queued.
    EXPECT_EQ(board->Produced(), uint64_t(drv->AcqStream->Size()) + taken_here + Pending());
}

class AcqStopMeasure : public AcqTest, public ::testing::WithParamInterface<int32_t> {};

// Stops a measurement while the worker is still reading. The return value and the first byte sent
// depend on the board type.
TEST_P(AcqStopMeasure, HaltsARunningThreadBeforeTheDrain) {
    const int32_t type = GetParam();
    // The state of an opened board is set by hand, as no board is opened in this test.
    drv->Opened = true;
    drv->BoardType = type;
    drv->Measuring = true;
    // Stop_Measure() takes no thread argument and finds the worker through this global. The
    // fixture's destructor clears it before deleting the thread.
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
    // What was drained after the halt must not have reached the stream, where it could leave a
    // gap.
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
