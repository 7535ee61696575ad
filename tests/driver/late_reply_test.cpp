// Boards that answer late, on the USB link and on the Wi-Fi transport: identification
// reads the right versions or reports the failure, never another command's value.
//
// Every reply comes `late` ms after its request, two bytes a millisecond apart. A reply
// that misses its wait is let come before the next command goes out, as long as it comes
// within the quiet span (650 ms) of the wait's end; one later than that can still meet a
// later command's wait.
#include "tests/support/fixture.h"
#include "tests/support/protocol_fixture.h"

#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "fuzz/script_run.h"
#include "sim/scenario.h"
#include "tests/support/scripted_board.h"

#include <string>
#include <vector>

namespace {

const std::string kRight = "Fpga 2.3 - Firmware 1.31";
const std::string kNoFirmware = "Firmware err";
constexpr int32_t kFirmware = 0x011F;

std::string Identification(const std::vector<std::string>& lines) {
    std::string found;
    for (const auto& l : lines)
        if (l.find("Firmware") != std::string::npos) found = l;
    return found;
}

// A firmware read gave the firmware version or failed.
bool FirmwareOrFailure(int32_t v) {
    return v == kFirmware || v <= 0;
}

struct LateCase {
    uint32_t late;
    // The identification line of a first and of a second Init; empty: no device found.
    std::string first;
    std::string second;
};

std::string Name(const ::testing::TestParamInfo<LateCase>& info) {
    return "late_" + std::to_string(info.param.late) + "ms";
}

// What the window's Init ran into.
struct Seen {
    std::string identified;
    int32_t firmware = 0; // the window's own read
};

class LateUsb : public SimFixture, public ::testing::WithParamInterface<LateCase> {
  protected:
    ~LateUsb() override { delete AcqThread.exchange(nullptr); }

    Seen Init() {
        trace.Clear();
        Seen s;
        const int32_t index = drv.Find_Device(-1, -1);
        if (index < 0) return s;
        platform::Sleep(200);
        const int32_t opened = drv.Open_Device(index);
        s.identified = Identification(trace.Lines());
        s.firmware = drv.Read_Value(3);
        // The matrix record at 0 or none: never the configuration block at 8.
        if (opened > 0) {
            EXPECT_EQ(drv.MatrixDim1, 48);
            EXPECT_EQ(drv.MatrixDim2, 48);
        }
        return s;
    }
    TVAZEZ8 drv;
};

TEST_P(LateUsb, InitReadsNoOtherCommandsValue) {
    const LateCase& p = GetParam();
    sim->Converters() = sim::ParseScenario(
        "{\"converters\": [{\"type\": 9, \"board\": {\"timing\": {\"first_byte_ms\": " +
            std::to_string(p.late) + ", \"gap_ms\": 2}}}]}",
        "late.json");
    const Seen first = Init();
    EXPECT_EQ(first.identified, p.first);
    EXPECT_TRUE(FirmwareOrFailure(first.firmware)) << first.firmware;
    // Init again with the board open: ReplyTimeout is 450 ms now.
    const Seen second = Init();
    EXPECT_EQ(second.identified, p.second);
    EXPECT_TRUE(FirmwareOrFailure(second.firmware)) << second.firmware;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, LateUsb,
    ::testing::Values(LateCase{100, kRight, kRight}, LateCase{150, kRight, kRight},
                      LateCase{152, kNoFirmware, kRight}, LateCase{300, kNoFirmware, kRight},
                      LateCase{449, kNoFirmware, kRight}, LateCase{451, kNoFirmware, kRight},
                      LateCase{452, kNoFirmware, kNoFirmware},
                      LateCase{600, kNoFirmware, kNoFirmware},
                      LateCase{651, kNoFirmware, kNoFirmware}, LateCase{652, "", ""},
                      LateCase{1000, "", ""}),
    Name);

// Over Wi-Fi, on the virtual clock: the configuration read, the identification and the
// firmware read, twice. The board takes each request when the driver next pumps.
std::vector<uint8_t> WifiScript(uint32_t late) {
    std::vector<uint8_t> s = {4};                    // a trace sink listens
    s.insert(s.end(), sim::kConverterSetupBytes, 0); // an R62 board
    // Config(-1, -1), Identify, Value(3), Identify, Value(3)
    s.insert(s.end(), {5, 0, 0, 0, 1, 0, 0, 4, 3, 0, 1, 0, 0, 4, 3, 0});
    // Every answer right, `late` ms after its request.
    for (int i = 0; i < 40; ++i)
        s.insert(s.end(), {0x10, uint8_t(late & 0xFF), uint8_t(late >> 8), 2});
    return s;
}

class LateWifi : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateWifi, IdentificationReadsNoOtherCommandsValue) {
    const LateCase& p = GetParam();
    TraceRecorder recorder;
    std::vector<std::string> lines;
    const std::vector<uint8_t> script = WifiScript(p.late);
    const fuzz::Outcome out = fuzz::RunWifiScript(script.data(), script.size(), recorder.Sink());
    for (const auto& l : recorder.Lines())
        if (l.find("Firmware") != std::string::npos) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{p.first, p.second}));
    ASSERT_EQ(out.results.size(), 5u);
    EXPECT_TRUE(FirmwareOrFailure(out.results[2])) << out.results[2];
    EXPECT_TRUE(FirmwareOrFailure(out.results[4])) << out.results[4];
}

INSTANTIATE_TEST_SUITE_P(Boards, LateWifi,
                         ::testing::Values(LateCase{100, kRight, kRight},
                                           LateCase{144, kRight, kRight},
                                           LateCase{145, kNoFirmware, kRight},
                                           LateCase{300, kNoFirmware, kRight},
                                           LateCase{449, kNoFirmware, kNoFirmware},
                                           LateCase{600, kNoFirmware, kNoFirmware},
                                           LateCase{800, kNoFirmware, kNoFirmware}),
                         Name);

} // namespace

// The command after a missed value read: when its request goes out, and what it reads.
// The board answers the missed read `late` ms after its request (0: never), and sends a
// byte every millisecond from then on when `flood`.
struct SettleCase {
    const char* name;
    uint32_t late;
    bool flood;
    uint64_t sent_after; // ms after the missed read's wait gave up
    int32_t result;
};

class Settle : public ProtocolFixture, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settle, TheNextRequestWaitsForAQuietLink) {
    const SettleCase& p = GetParam();
    drv.ReplyTimeout = 150;
    const uint64_t start = Now();
    if (p.late == 0)
        board->faults[sim::kCmdValueRead] = {sim::FaultKind::NoReply, 0, 1};
    else
        board->command_timing[sim::kCmdValueRead] = {p.late, 0};
    if (p.flood) converter->QueueRxFill(0x55, 5000, start + p.late + 4, 1);
    EXPECT_EQ(drv.Read_Value(3), -2);
    const uint64_t gave_up = Now();
    board->command_timing.clear();
    converter->calls.clear();
    EXPECT_EQ(drv.Read_Value(4), p.result);
    uint64_t sent = 0;
    for (const auto& c : converter->calls)
        if (c.call == sim::Call::Write) sent = c.at;
    EXPECT_EQ(sent - gave_up, p.sent_after);
    // What came meanwhile was dropped once, just before the request.
    EXPECT_EQ(converter->CountCalls(sim::Call::Purge), 2u); // the value read's TX purge too
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Settle,
    ::testing::Values(SettleCase{"no_reply", 0, false, 651, 0x0203},
                      // The reply comes 149 ms on; the quiet span runs from its last byte.
                      SettleCase{"late_300", 300, false, 149 + 651, 0x0203},
                      // A board that never stops sending holds the request 1300 ms at most.
                      SettleCase{"bytes_keep_coming", 300, true, 1301, -3}),
    [](const auto& info) { return std::string(info.param.name); });

// A command whose previous reply came whole makes no other link calls than ever, and
// loses no time.
TEST_F(ProtocolFixture, AfterAWholeReplyTheNextCommandPaysNothing) {
    drv.ReplyTimeout = 150;
    ASSERT_EQ(drv.Read_Value(3), 0x011F);
    converter->calls.clear();
    const uint64_t start = Now();
    ASSERT_EQ(drv.Read_Value(4), 0x0203);
    std::vector<sim::Call> calls;
    for (const auto& c : converter->calls) calls.push_back(c.call);
    EXPECT_EQ(calls,
              (std::vector<sim::Call>{sim::Call::Purge, sim::Call::Write, sim::Call::GetQueueStatus,
                                      sim::Call::GetQueueStatus, sim::Call::Read}));
    EXPECT_EQ(Now() - start, 1u);
}
