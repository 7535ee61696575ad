/*
 * Runs the driver's EEPROM, value and configuration commands against a simulated board and checks
 * the result, the bytes sent and the trace lines. A test first sets a fault on the board or the
 * converter, then calls the driver, since the fault decides how that call is answered. For the
 * reads and writes, -1 means a short send, -2 a reply that is missing, short or could not be read,
 * and -3 a reply of the wrong form. Check_Config rests on the EEPROM read but has result codes of
 * its own. The last group checks that a reply missed by one command is not taken for the next
 * one's.
 */
#include "tests/support/protocol_fixture.h"

#include <functional>

using sim::Call;
using sim::FaultKind;

namespace {
// The run from 3 to 8 makes a displaced block easy to recognise in the traces expected below.
const std::array<uint8_t, 8> kMatrix = {48, 48, 3, 4, 5, 6, 7, 8};
} // namespace

class CommandsTest : public ProtocolFixture {
  protected:
    CommandsTest() {
        std::copy(kMatrix.begin(), kMatrix.end(), board->eeprom.begin());
        // Address 8 begins the second block of eight bytes, the one Check_Config reads.
        board->eeprom[8 + 0] = 0x11;
    }
};

// `result` is the number of bytes read, or a negative code. The traces are in Latin-1, where \xe7
// is ç.
struct EepromCase {
    const char* name;
    sim::CommandFault fault;
    int32_t result;
    std::vector<std::string> traces;
};

class EepromRead : public CommandsTest, public ::testing::WithParamInterface<EepromCase> {};

TEST_P(EepromRead, ResultDataAndTrace) {
    const auto& p = GetParam();
    board->faults[sim::kCmdEepromRead] = p.fault;
    drv.ReplyTimeout = 150;
    uint8_t out[8] = {};
    EXPECT_EQ(drv.Read_Eeprom(0, 8, out), p.result);
    // The request is the command, the address, the count and the end byte FF.
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x0A, 0x00, 0x08, 0xFF}));
    // The command's echo, eight data bytes and the end byte make 10.
    EXPECT_EQ(drv.ExpectedLength, 10);
    EXPECT_EQ(drv.ReplyTimeout, 150);
    // After a failure the contents of `out` are not checked.
    if (p.result == 8) {
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
                  std::vector<uint8_t>(kMatrix.begin(), kMatrix.end()));
    }
    EXPECT_EQ(trace.Lines(), p.traces);
}

// A reply of exactly 13 bytes is taken as three stray bytes and a block, and nine bytes, the echo
// and the data, move down by three. In extra_13 that turns 10-48-48-3-4 into 3-4-5-6-7, while the
// 255 at offset 9 stays where it was. Replies of 12 or 14 bytes are not moved, so offset 0 holds a
// stray 71 and the echo check fails. Their dumps are as long as what arrived, but only ten bytes
// were read, so the rest shows as 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, EepromRead,
    ::testing::Values(
        EepromCase{"whole", {}, 8, {}},
        EepromCase{"end_byte_not_checked", {FaultKind::WrongEnd}, 8, {}},
        EepromCase{"short", {FaultKind::Short, 9}, -2, {"Read_Eeprom: err nb octet re\xe7u 9/10"}},
        EepromCase{"none", {FaultKind::NoReply}, -2, {"Read_Eeprom: err nb octet re\xe7u 0/10"}},
        // Three stray bytes first: the block is found three bytes late, whole.
        EepromCase{"garbage_13", {FaultKind::Garbage, 3}, 8, {}},
        EepromCase{"wrong_echo",
                   {FaultKind::WrongEcho},
                   -3,
                   {"Read_Eeprom: err trame reponse.  11-48-48-3-4-5-6-7-8-255-"}},
        // Echo at offset 0 with 13 bytes: moved all the same, so the echo is lost.
        EepromCase{"extra_13",
                   {FaultKind::Extra, 3},
                   -3,
                   {"Read_Eeprom: err trame reponse.  3-4-5-6-7-8-255-238-238-255-238-238-238-"}},
        EepromCase{"garbage_12",
                   {FaultKind::Garbage, 2},
                   -3,
                   {"Read_Eeprom: err trame reponse.  71-71-10-48-48-3-4-5-6-7-0-0-"}},
        EepromCase{"garbage_14",
                   {FaultKind::Garbage, 4},
                   -3,
                   {"Read_Eeprom: err trame reponse.  71-71-71-71-10-48-48-3-4-5-0-0-0-0-"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandsTest, EepromReadPausesThenWaitsWith450) {
    board->faults[sim::kCmdEepromRead] = {FaultKind::NoReply};
    uint64_t start = Now();
    uint8_t out[8];
    EXPECT_EQ(drv.Read_Eeprom(0, 8, out), -2);
    // One pause of 200 ms, then a wait of 450 ms in place of the 150 ms of ReplyTimeout, which has
    // to be back at the end. The 5 ms above 650 leave room for the steps in which the wait is
    // counted.
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>{200});
    EXPECT_GE(Now() - start, 200u + 450u);
    EXPECT_LE(Now() - start, 200u + 455u);
    EXPECT_EQ(drv.ReplyTimeout, 150);
}

TEST_F(CommandsTest, EepromReadFlushesFirstAndFailsOnAShortSend) {
    converter->QueueRx({9, 9, 9}, 0);
    // Three of the request's four bytes are reported as sent. The stale input is gone and
    // ExpectedLength is set by then, but the pause has not begun, so no sleep is recorded.
    converter->SetFault(Call::Write, {.count = 3});
    uint8_t out[8];
    // Not the usual 150, so putting back a fixed number would be noticed.
    drv.ReplyTimeout = 77;
    EXPECT_EQ(drv.Read_Eeprom(8, 8, out), -1);
    EXPECT_EQ(converter->RxPending(), 0u);
    EXPECT_EQ(drv.ExpectedLength, 10);
    EXPECT_EQ(drv.ReplyTimeout, 77);
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(CommandsTest, ErrorDumpStaysInsideInBuffer) {
    // A board that floods more than InBuffer holds: the dump covers InBuffer only, each
    // byte in decimal with its dash.
    struct Flood : sim::Peer {
        void OnReceive(sim::Converter& c, const uint8_t*, size_t, uint64_t now) override {
            std::vector<uint8_t> bytes(kLinkBufferSize + 500);
            // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and a
            // dump that starts or stops at the wrong place differs. The first byte is 3, not the
            // echo 0x0A, hence the -3.
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
            c.QueueRx(bytes, now);
        }
    };
    converter->peer = std::make_shared<Flood>();
    uint8_t out[8];
    // With the echo and the end byte this asks for 65536 bytes in one reply.
    EXPECT_EQ(drv.Read_Eeprom(0, 65534, out), -3);
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "Read_Eeprom: err trame reponse.  ";
    for (size_t i = 0; i < kLinkBufferSize; ++i)
        expected += std::to_string(uint8_t(i * 7 + 3)) + "-";
    EXPECT_EQ(lines[0], expected);
}

// `result` is wider than `value`, so that 65535 stays distinct from the negative codes.
struct ValueCase {
    const char* name;
    uint16_t value;
    sim::CommandFault fault;
    int32_t result;
};

class ValueRead : public CommandsTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueRead, Result) {
    const auto& p = GetParam();
    // The driver sends the index plus one: Read_Value(3) asks for number 4.
    board->values[4] = p.value;
    board->faults[sim::kCmdValueRead] = p.fault;
    EXPECT_EQ(drv.Read_Value(3), p.result);
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x0D, 0x04, 0xFF}));
    // The echo, two value bytes with the high one first, and the end byte: 0x01 and 0x13 give 275.
    EXPECT_EQ(drv.ExpectedLength, 4);
    EXPECT_TRUE(trace.Lines().empty());
}

// Unlike the EEPROM read, this command does check the end byte: a wrong one gives -3. No failure
// here leaves a trace line.
INSTANTIATE_TEST_SUITE_P(
    Replies, ValueRead,
    ::testing::Values(ValueCase{"firmware_119", 0x0113, {}, 275},
                      ValueCase{"wrong_end", 0x0113, {FaultKind::WrongEnd}, -3},
                      ValueCase{"wrong_echo", 0x0113, {FaultKind::WrongEcho}, -3},
                      ValueCase{"zero", 0x0000, {}, 0}, ValueCase{"max", 0xFFFF, {}, 65535},
                      ValueCase{"short", 0x0113, {FaultKind::Short, 3}, -2},
                      ValueCase{"none", 0x0113, {FaultKind::NoReply}, -2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandsTest, ValueReadPurgesTransmitOnlyAndWrapsTheIndex) {
    converter->QueueRx({5, 5}, 0); // pending input is not discarded
    drv.Read_Value(255);
    // 255 plus one does not fit in the index byte and goes out as 0.
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x0D, 0x00, 0xFF}));
    ASSERT_GE(converter->calls.size(), 2u);
    EXPECT_EQ(converter->calls[0].call, Call::Purge);
    // 2 is FT_PURGE_TX, the transmit side alone.
    EXPECT_EQ(converter->calls[0].arg, 2u);
    EXPECT_EQ(converter->CountCalls(Call::Purge), 1u);
}

TEST_F(CommandsTest, ValueReadTimesOutAfterTheReplyTimeout) {
    board->faults[sim::kCmdValueRead] = {FaultKind::NoReply};
    uint64_t start = Now();
    EXPECT_EQ(drv.Read_Value(3), -2);
    // This read waits for ReplyTimeout itself, without the EEPROM read's pause or its longer wait.
    EXPECT_GE(Now() - start, 150u);
    EXPECT_LE(Now() - start, 153u);
}

TEST_F(CommandsTest, ValueWrite) {
    EXPECT_EQ(drv.Write_Value(1, 0x1234), 1);
    // The index is raised by one here too, and the value goes high byte first.
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x0C, 0x02, 0x12, 0x34, 0xFF}));
    EXPECT_EQ(board->values[2], 0x1234);
    EXPECT_EQ(drv.ExpectedLength, 3);
    EXPECT_EQ(converter->CountCalls(Call::Purge), 0u);

    // The reply to a write is judged by its length alone: three bytes with a wrong echo pass, two
    // bytes give -2.
    board->faults[sim::kCmdValueWrite] = {FaultKind::WrongEcho, 0, 1};
    EXPECT_EQ(drv.Write_Value(1, 1), 1); // any three bytes will do
    board->faults[sim::kCmdValueWrite] = {FaultKind::Short, 2, 1};
    EXPECT_EQ(drv.Write_Value(1, 1), -2);
    // The request has five bytes, so four sent count as a short send.
    converter->SetFault(Call::Write, {.count = 4, .times = 1});
    EXPECT_EQ(drv.Write_Value(1, 1), -1);
    EXPECT_TRUE(trace.Lines().empty());
}

// `block` is the EEPROM from address 8. Its first byte is compared with expected_first and its
// third with expected_type, where -1 accepts anything; a last byte of 0 brings the recadrage
// trace.
struct ConfigCase {
    const char* name;
    std::array<uint8_t, 8> block;
    int32_t expected_type, expected_first;
    int32_t result;
    int32_t board_type;
    bool recadrage_trace;
};

class CheckConfig : public CommandsTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(CheckConfig, ResultBoardTypeAndTrace) {
    const auto& p = GetParam();
    std::copy(p.block.begin(), p.block.end(), board->eeprom.begin() + 8);
    // A value no case expects, so a BoardType left unset would show.
    drv.BoardType = -5;
    EXPECT_EQ(drv.Check_Config(p.expected_type, p.expected_first), p.result);
    EXPECT_EQ(drv.BoardType, p.board_type);
    EXPECT_EQ(trace.Lines(), p.recadrage_trace ? std::vector<std::string>{" mode recadrage OFF"}
                                               : std::vector<std::string>{});
    EXPECT_EQ(Wire(), (std::vector<uint8_t>{0x0A, 0x08, 0x08, 0xFF}));
}

// The order of the checks shows in the mismatches. A wrong type gives -10 before the last byte is
// looked at, so there is no trace, yet BoardType already holds the 6 that was read. A wrong first
// byte gives -9 only after the trace.
INSTANTIATE_TEST_SUITE_P(
    Blocks, CheckConfig,
    ::testing::Values(
        ConfigCase{"any_on", {0, 0, 88, 0, 0, 0, 0, 1}, -1, -1, 1, 88, false},
        ConfigCase{"any_off", {0, 0, 88, 0, 0, 0, 0, 0}, -1, -1, 1, 88, true},
        ConfigCase{"type_mismatch_wins", {0, 0, 6, 0, 0, 0, 0, 0}, 5, 7, -10, 6, false},
        ConfigCase{"first_byte_mismatch", {0, 0, 6, 0, 0, 0, 0, 0}, 6, 7, -9, 6, true},
        ConfigCase{"both_match", {7, 0, 6, 0, 0, 0, 0, 1}, 6, 7, 1, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandsTest, CheckConfigKeepsTheBoardTypeWhenTheReadFails) {
    board->faults[sim::kCmdEepromRead] = {FaultKind::Short, 4};
    drv.BoardType = 17;
    // The read's own -2 is not passed on, and BoardType is not touched until a block has arrived.
    EXPECT_EQ(drv.Check_Config(-1, -1), -24);
    EXPECT_EQ(drv.BoardType, 17);
}

// A reply the driver did not take (it came late, came short, or its read failed) must
// answer no later command: both value reads echo 0x0D, so nothing else tells them apart.
struct MissedCase {
    const char* name;
    // Runs before `first` and makes it miss its reply.
    std::function<void(sim::Board&, sim::Converter&)> arrange;
    std::function<int32_t(TVAZEZ8&)> first;
    int32_t first_result;
    uint32_t pause_ms; // before the next command
};

class MissedReply : public CommandsTest, public ::testing::WithParamInterface<MissedCase> {};

TEST_P(MissedReply, AnswersNoLaterCommand) {
    const auto& p = GetParam();
    ErrorReportOn = false;
    p.arrange(*board, *converter);
    EXPECT_EQ(p.first(drv), p.first_result);
    // Takes away the delay set by the "late" case, so the two reads below are answered in time.
    board->command_timing.clear();
    // In the "late" case the reply is due at 170 ms, while the wait ends at about 150. The 30 ms
    // more let it arrive before the next command starts, when it could be mistaken for that
    // command's answer.
    clock.Advance(p.pause_ms);
    // A stale reply would give value 3's 0x011F here. The second read then shows that commands and
    // replies are still in step.
    EXPECT_EQ(drv.Read_Value(4), 0x0203);
    EXPECT_EQ(drv.Read_Value(3), 0x011F);
}

namespace {
// Status 4 is FT_IO_ERROR. It strikes a single Read, so the board's reply is still waiting in the
// converter when the next command begins.
const auto kReadFails = [](sim::Board&, sim::Converter& c) {
    c.SetFault(Call::Read, {.status = 4, .times = 1});
};
const auto kFirmware = [](TVAZEZ8& d) { return d.Read_Value(3); };
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, MissedReply,
    ::testing::Values(MissedCase{"late",
                                 [](sim::Board& b, sim::Converter&) {
                                     b.command_timing[sim::kCmdValueRead] = {170, 0};
                                 },
                                 kFirmware, -2, 30},
                      MissedCase{"short",
                                 [](sim::Board& b, sim::Converter&) {
                                     b.faults[sim::kCmdValueRead] = {FaultKind::Short, 2, 1};
                                 },
                                 kFirmware, -2, 0},
                      MissedCase{"read_failed", kReadFails, kFirmware, -2, 0},
                      // Taken for a refusal before: the reply was never read at all.
                      MissedCase{"upload_read_failed", kReadFails,
                                 [](TVAZEZ8& d) { return d.Enter_Upload_Mode(); }, -2, 0},
                      MissedCase{"eeprom_read_failed", kReadFails,
                                 [](TVAZEZ8& d) {
                                     uint8_t out[8];
                                     return d.Read_Eeprom(0, 8, out);
                                 },
                                 -2, 0}),
    [](const auto& info) { return std::string(info.param.name); });
