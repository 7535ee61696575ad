/*
 * Checks how the driver stops a running measurement and how it switches a board to upload mode, by
 * the frame on the wire, the link calls, the sleeps and the trace lines. Stop cases start from a
 * driver marked open and measuring; a cut-down write, failing purges or queued bytes then decide
 * how long the drain after the stop goes on. Upload cases spoil the board's reply one way per row.
 * The two meet in ExpectedLength, which the upload command sets and a type 88 stop then waits
 * with.
 */
#include "tests/support/protocol_fixture.h"

using sim::Call;
using sim::FaultKind;

class StopTest : public ProtocolFixture {
  protected:
    // Set by hand rather than through Open_Device, so Wire() holds the stop's own frame and
    // nothing from an identification.
    StopTest() {
        drv.Opened = true;
        drv.Measuring = true;
    }
    // Purges fail, so each flush reads what is queued; one byte shows up every 100 ms.
    void KeepSending(int bytes_per_pass, int passes) {
        ErrorReportOn = false;
        converter->SetFault(Call::Purge, {.status = 4});
        std::vector<uint8_t> chunk(size_t(bytes_per_pass), 0x42);
        // Chunk i is due 100 * i ms from now: ten passes reach 900 ms, well past the five 100 ms
        // pauses a drain makes.
        for (int i = 0; i < passes; ++i) converter->QueueRx(chunk, Now() + 100u * i);
    }
    // Counts queue queries, so the query made by a reply wait is included along with those of the
    // drain.
    size_t Flushes() { return converter->CountCalls(Call::GetQueueStatus); }
    std::vector<uint32_t> Sleeps100() {
        std::vector<uint32_t> out;
        for (auto s : clock.Sleeps())
            if (s == 100) out.push_back(s);
        return out;
    }
};

TEST_F(StopTest, DoesNothingBeforeTheBoardIsOpen) {
    drv.Opened = false;
    EXPECT_EQ(drv.Stop_Measure(), -1);
    EXPECT_TRUE(Wire().empty());
    EXPECT_TRUE(drv.Measuring);
    EXPECT_TRUE(converter->calls.empty());
}

TEST_F(StopTest, GenericStopOnePass) {
    drv.BoardType = 19;
    EXPECT_EQ(drv.Stop_Measure(), 11);
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_FALSE(drv.Measuring);
    // One query on each side of the single 100 ms pause.
    EXPECT_EQ(Flushes(), 2u);
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>{100});
    EXPECT_TRUE(trace.Lines().empty());
}

TEST_F(StopTest, GenericStopDrainsAtMostFivePasses) {
    drv.BoardType = 0;
    KeepSending(2, 10);
    EXPECT_EQ(drv.Stop_Measure(), 11);
    // Five pauses with a query before, between and after them make six; bytes are still due at
    // that point, so the limit ends the drain and not silence.
    EXPECT_EQ(Flushes(), 6u);
    EXPECT_EQ(Sleeps100().size(), 5u);
}

TEST_F(StopTest, GenericStopReportsAShortSendButStillDrains) {
    drv.BoardType = 0;
    // The link takes 4 of the 11 bytes, and the stop returns that count.
    converter->SetFault(Call::Write, {.count = 4});
    EXPECT_EQ(drv.Stop_Measure(), 4);
    EXPECT_FALSE(drv.Measuring);
    EXPECT_EQ(Flushes(), 2u);
}

TEST_F(StopTest, Type88StopQuietBoard) {
    drv.BoardType = 88;
    board->stop_replies[sim::kCmdStop88] = {};
    EXPECT_EQ(drv.Stop_Measure(), 2);
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x15, 0xFF}));
    EXPECT_FALSE(drv.Measuring);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"vidage de 0"});
    // The first pass finds nothing, so the drain ends without a pause.
    EXPECT_TRUE(Sleeps100().empty());
}

TEST_F(StopTest, Type88StopThreeThenNothing) {
    drv.BoardType = 88;
    board->stop_replies[sim::kCmdStop88] = {};
    KeepSending(3, 1);
    EXPECT_EQ(drv.Stop_Measure_Type88(), 2);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                                 "vidage de 3", "stop mesure (recu 3): 0-0-0-0-", "vidage de 0"}));
    EXPECT_EQ(Sleeps100().size(), 1u);
}

TEST_F(StopTest, Type88StopDrainsAlikeWithNoTraceSink) {
    // Its trace lines are built only for a sink; the drain itself is the same.
    drv.BoardType = 88;
    board->stop_replies[sim::kCmdStop88] = {};
    KeepSending(3, 1);
    TraceSink recorder = SetTraceSink(nullptr);
    EXPECT_EQ(drv.Stop_Measure_Type88(), 2);
    SetTraceSink(std::move(recorder));
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_EQ(Flushes(), 3u); // the reply wait's query, then two passes of the drain
    EXPECT_EQ(Sleeps100().size(), 1u);
}

TEST_F(StopTest, Type88StopDrainsAtMostFivePassesWithNoFinalFlush) {
    drv.BoardType = 88;
    board->stop_replies[sim::kCmdStop88] = {};
    KeepSending(1, 10);
    drv.Stop_Measure();
    auto lines = trace.Lines();
    // Whole lines are compared, so a pass counts only if it found exactly one byte.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vidage de 1"), 5);
    EXPECT_EQ(Sleeps100().size(), 5u);
}

TEST_F(StopTest, Type88StopWaitsWithTheLengthTheLastCommandLeft) {
    drv.BoardType = 88;
    // The upload command leaves ExpectedLength at 4: a 3-byte answer makes the stop
    // wait out the silence, a 4-byte one ends the wait at once.
    for (auto [reply, min_ms, max_ms] :
         {std::tuple{std::vector<uint8_t>{0x15, 0, 0xFF}, 150u, 160u},
          std::tuple{std::vector<uint8_t>{0x15, 0, 0, 0xFF}, 0u, 5u}}) {
        ASSERT_EQ(drv.Enter_Upload_Mode(), 1);
        board->stop_replies[sim::kCmdStop88] = reply;
        uint64_t start = Now();
        drv.Stop_Measure();
        EXPECT_GE(Now() - start, min_ms);
        EXPECT_LE(Now() - start, max_ms);
        // The stop leaves the length as it found it.
        EXPECT_EQ(drv.ExpectedLength, 4);
    }
}

struct UploadCase {
    const char* name;
    sim::CommandFault fault;
    // 1 when accepted, -3 for a reply of full length with the wrong content, -2 for too few bytes.
    int32_t result;
    std::vector<std::string> traces;
};

class Upload : public ProtocolFixture, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, ResultAndTrace) {
    const auto& p = GetParam();
    board->faults[sim::kCmdUpload] = p.fault;
    converter->QueueRx({1, 2, 3}, 0); // stale input is flushed first
    EXPECT_EQ(drv.Enter_Upload_Mode(), p.result);
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x18, 0xFF}));
    EXPECT_EQ(drv.ExpectedLength, 4);
    EXPECT_EQ(trace.Lines(), p.traces);
    // Apart from a refusal, the faults spoil only the reply: the board has switched even where the
    // driver reports -2 or -3.
    EXPECT_EQ(board->in_upload_mode, p.fault.kind != FaultKind::Refuse);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Upload,
    ::testing::Values(
        UploadCase{"accepted", {}, 1, {"Passage en mode Upload OK"}},
        UploadCase{"refused", {FaultKind::Refuse}, -3, {" Passage en mode Upload ECHEC"}},
        UploadCase{"wrong_echo", {FaultKind::WrongEcho}, -3, {" Passage en mode Upload ECHEC"}},
        UploadCase{"three_bytes", {FaultKind::Short, 3}, -2, {}},
        UploadCase{"no_answer", {FaultKind::NoReply}, -2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StopTest, UploadRequestNotSentWhole) {
    converter->SetFault(Call::Write, {.count = 1});
    // A value other than 4 shows that the length is set even when the request fails to go out.
    drv.ExpectedLength = 10;
    EXPECT_EQ(drv.Enter_Upload_Mode(), -1);
    EXPECT_EQ(drv.ExpectedLength, 4);
    EXPECT_TRUE(trace.Lines().empty());
}
