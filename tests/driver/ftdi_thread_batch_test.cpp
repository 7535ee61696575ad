// The acquisition thread's batches: the batch wait, and the worker's passes at the link
// rate, on the virtual clock.
#include "tests/support/eventually.h"
#include "tests/support/fixture.h"

#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "platform/wait.h"
#include "sim/stream_board.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

constexpr uint32_t kBatchMs = TFTDIThread::kBatchMs;
constexpr uint32_t kBatchBytes = TFTDIThread::kBatchBytes;

class BatchWaitTest : public SimFixture {
  protected:
    BatchWaitTest() {
        ErrorReportOn = false;
        converter = AddConverter();
        EXPECT_EQ(Open_Link(0), 0);
    }
    void Queue(size_t n) {
        auto lock = sim->Lock();
        converter->QueueRx(std::vector<uint8_t>(n, 0x11), clock.NowMs());
    }
    std::shared_ptr<sim::Converter> converter;
};

struct BatchCase {
    const char* name;
    size_t queued_before; // bytes queued before the wait's epoch is taken
    size_t queued_after;  // bytes queued after it (input, announced to the waits)
    bool request_after;   // a halt or termination after it
    uint32_t slept_ms;    // platform clock time the wait takes
};

class BatchWaitCases : public BatchWaitTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchWaitCases, EndsOnItsBatchARequestOrItsTime) {
    const auto& p = GetParam();
    Queue(p.queued_before);
    const uint64_t seen = platform::RequestEpoch();
    const uint64_t seen_input = platform::WaitEpoch();
    Queue(p.queued_after);
    if (p.request_after) platform::NotifyWaiters();
    const uint64_t start = clock.NowMs();
    Wait_Link_Rx_Batch(kBatchBytes, kBatchMs, seen);
    EXPECT_EQ(clock.NowMs() - start, p.slept_ms);
    // The other waits, a reply's, see each arrival as before.
    if (p.queued_after > 0) {
        EXPECT_NE(platform::WaitEpoch(), seen_input);
        const uint64_t at = clock.NowMs();
        Wait_Link_Rx(uint32_t(p.queued_before), 450, seen_input);
        EXPECT_EQ(clock.NowMs(), at);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchWaitCases,
    ::testing::Values(BatchCase{"Nothing", 0, 0, false, kBatchMs},
                      BatchCase{"InputShortOfTheBatch", 0, kBatchBytes - 1, false, kBatchMs},
                      BatchCase{"ABatchQueuedAlready", kBatchBytes, 0, false, 0},
                      BatchCase{"ARequest", 0, 0, true, 0},
                      BatchCase{"InputThenARequest", 10, 20, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A wait with no time limit, so that it blocks: input does not end it, a request does.
TEST_F(BatchWaitTest, InputDoesNotEndABatchWaitARequestDoes) {
    const uint64_t seen = platform::RequestEpoch();
    auto wait = std::async(std::launch::async,
                           [&] { Wait_Link_Rx_Batch(kBatchBytes, platform::kWaitForever, seen); });
    for (int i = 0; i < 5; ++i) platform::NotifyInput();
    Queue(100);
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    platform::NotifyWaiters(); // as TThread::Suspend and Terminate do
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

class AcqBatchTest : public SimFixture {
  protected:
    AcqBatchTest() {
        ErrorReportOn = false;
        converter = AddConverter();
        board = std::make_shared<sim::StreamBoard>(sim::StreamBoard::Pace::LinkRate, 1000);
        converter->peer = board;
        EXPECT_EQ(Open_Link(0), 0);
        drv = std::make_unique<TVAZEZ8>();
        BoardDriver = drv.get();
        drv->Measuring = true;
        thread = new TFTDIThread(drv->FrameEvent.get());
        thread->SetFreeOnTerminate(false);
    }
    ~AcqBatchTest() override {
        thread->Terminate();
        thread->Resume();
        thread->WaitFor();
        delete thread;
        BoardDriver = nullptr;
    }
    // When each queue query (one a pass) was made, in ms of the platform clock.
    std::vector<uint64_t> QueryTimes() {
        auto lock = sim->Lock();
        std::vector<uint64_t> at;
        for (const auto& c : converter->calls)
            if (c.call == sim::Call::GetQueueStatus) at.push_back(c.at);
        return at;
    }

    bool SilenceSeen() const { return drv->StatusFlags[TVAZEZ8::kSilenceSeen]; }

    std::shared_ptr<sim::Converter> converter;
    std::shared_ptr<sim::StreamBoard> board;
    std::unique_ptr<TVAZEZ8> drv;
    TFTDIThread* thread = nullptr;
};

// At the link rate the worker runs one pass per batch instead of one per arrival (the
// board makes bytes readable every millisecond), and no byte waits longer than the
// bound: the passes come at most kBatchMs apart, and each takes all that is due.
TEST_F(AcqBatchTest, AtTheLinkRateOnePassABatchAndNoByteLate) {
    constexpr uint64_t kBytes = 1'000'000; // 5 s of the board's stream
    const uint64_t start = clock.NowMs();
    board->Start(start);
    thread->Resume();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() >= int64_t(kBytes); }));
    EXPECT_TRUE(thread->Stop_acquisition());
    const auto at = QueryTimes();
    ASSERT_GE(at.size(), 2u);
    // Until the halt: the stop's own 10 ms of pumping come after.
    const uint64_t streamed_ms = at.back() - start;
    EXPECT_LE(at.size(), streamed_ms / kBatchMs + 3) << "passes in " << streamed_ms << " ms";
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], kBatchMs) << i;
    auto bytes = drv->AcqStream->Bytes();
    EXPECT_EQ(board->Mismatch(bytes.data(), bytes.size(), 0), bytes.size());
    // The last pass took all that the board had sent by then.
    EXPECT_EQ(uint64_t(bytes.size()), (at.back() - start) * 200);
}

// Where the queue holds a batch already after a pass, the next pass follows at once.
TEST_F(AcqBatchTest, AQueuedBatchIsTakenWithoutWaiting) {
    board->SetLimit(200'000);
    board->Start(clock.NowMs());
    clock.Advance(1000); // all of it due now, three InBuffers' worth
    const uint64_t now = clock.NowMs();
    thread->Resume();
    ASSERT_TRUE(Eventually([&] { return drv->AcqStream->Size() == 200'000; }));
    EXPECT_TRUE(thread->Stop_acquisition());
    const auto at = QueryTimes();
    ASSERT_GE(at.size(), 4u);
    // Three InBuffers in a row with no time between them; the 3392 bytes left are short
    // of a batch, so the fourth pass comes when the batch's time is up.
    EXPECT_EQ(std::vector<uint64_t>(at.begin(), at.begin() + 4),
              (std::vector<uint64_t>{now, now, now, now + kBatchMs}));
    EXPECT_EQ(drv->AcqStream->Size(), 200'000);
}

// A burst that the batch time adds nothing to: no pass to find nothing after it, the
// next pass is the silence report's.
TEST_F(AcqBatchTest, NoEmptyPassAfterABurst) {
    thread->Resume();
    ASSERT_TRUE(Eventually([&] { return QueryTimes().size() == 1; }));
    const uint64_t t0 = clock.NowMs();
    {
        auto lock = sim->Lock();
        converter->QueueRx(std::vector<uint8_t>(100, 0x11), t0);
    }
    ASSERT_TRUE(Eventually([&] { return SilenceSeen(); }));
    EXPECT_TRUE(thread->Stop_acquisition());
    auto at = QueryTimes();
    ASSERT_GE(at.size(), 3u);
    at.resize(3);
    EXPECT_EQ(at, (std::vector<uint64_t>{t0, t0, t0 + 501}));
    EXPECT_EQ(drv->AcqStream->Size(), 100);
}

} // namespace
