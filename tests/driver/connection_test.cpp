/*
 * Runs a TVAZEZ8 against simulated converters and boards and checks how it scans for a board,
 * opens and identifies it, and closes it. A test loads a scenario, calls Find_Device, Open_Device
 * or Close_Device, and then compares the return code and driver fields with what the simulation
 * recorded: library calls, frames, trace lines, error boxes and pauses. Find_Device leaves the
 * type it found in BoardType, so tests that identify a board without a scan set that field by
 * hand. AcqThread and ErrorReportOn live outside the driver object, and the fixture's destructor
 * frees a thread that a test leaves behind.
 */
#include "tests/support/fixture.h"

#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "sim/board.h"
#include "sim/scenario.h"

#include <algorithm>

using sim::Call;

namespace {

// A board behind a converter, as scenario text.
std::string Converter(int type, const std::string& board, const std::string& extra = "") {
    // The converter and the board each have a "type". For example, Converter(9, "\"type\": 88")
    // gives {"type": 9, "board": {"type": 88}}. Text in extra lands at converter level, so board
    // settings have to go into the board argument.
    std::string c = "{\"type\": " + std::to_string(type);
    if (!extra.empty()) c += ", " + extra;
    if (!board.empty()) c += ", \"board\": {" + board + "}";
    return c + "}";
}

std::string Scenario(std::initializer_list<std::string> converters) {
    // An empty list gives {"converters": []}, which is a valid scenario with nothing attached.
    std::string s = "{\"converters\": [";
    bool first = true;
    for (const auto& c : converters) {
        if (!first) s += ",";
        s += c;
        first = false;
    }
    return s + "]}";
}

} // namespace

class ConnectionTest : public SimFixture {
  protected:
    // AcqThread outlives the fixture, so it is set to null as its thread is deleted; otherwise the
    // next test would start with a dangling pointer. Deleting null is harmless, so tests that open
    // nothing need no special case.
    ~ConnectionTest() override {
        // Threads were created suspended and never ran.
        delete AcqThread.exchange(nullptr);
    }
    void Load(const std::string& text) {
        // The whole converter list is replaced, so a reference taken from Conv or BoardAt before a
        // second Load must not be used after it.
        sim->Converters() = sim::ParseScenario(text, "test.json");
    }
    sim::Converter& Conv(size_t i) { return *sim->Converters()[i]; }
    // The cast is unchecked and the peer is dereferenced, so this may be used only for a converter
    // whose scenario has a board.
    sim::Board& BoardAt(size_t i) { return static_cast<sim::Board&>(*Conv(i).peer); }
    std::vector<std::string> Lines() { return trace.Lines(); }
    // The whole line must match, including a trailing space such as the one in "set param R62 ".
    bool Traced(const std::string& line) {
        auto l = Lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }

    TVAZEZ8 drv;
};

// An empty bus is an ordinary result: the scan answers -1 without a trace line or an error box.
TEST_F(ConnectionTest, NoDeviceAttached) {
    Load(Scenario({}));
    EXPECT_EQ(drv.Find_Device(-1, -1), -1);
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(ConnectionTest, SkipsOtherTypesAndStopsAtTheFirstBoard) {
    // The first and last converters also carry a board of type 88. The result 2 therefore shows
    // both that type 5 is refused for its converter type and that the scan ends before it reaches
    // index 3.
    Load(Scenario({Converter(5, "\"type\": 88"), Converter(6, ""), Converter(8, "\"type\": 19"),
                   Converter(9, "\"type\": 88")}));
    EXPECT_EQ(drv.Find_Device(-1, -1), 2);
    EXPECT_EQ(drv.BoardType, 19);
    // Types 5 and 6 were opened and closed but never spoken to.
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(Conv(i).CountCalls(Call::Open), 1u);
        EXPECT_EQ(Conv(i).CountCalls(Call::Close), 1u);
        EXPECT_TRUE(Conv(i).written.empty());
    }
    // A type 8 converter keeps its line settings and gets no R62 preset.
    EXPECT_EQ(Conv(2).line.baud, 9600u);
    EXPECT_FALSE(Traced("set param R62 "));
    // The scan closes even the converter it chose, so a client still has to call Open_Device with
    // the index.
    EXPECT_FALSE(Conv(2).open);
    EXPECT_TRUE(Conv(3).calls.empty());
}

TEST_F(ConnectionTest, TypeNineGetsTheR62Preset) {
    Load(Scenario({Converter(9, "\"type\": 88")}));
    // The clock is the simulated one, so the pauses can be checked exactly: 200 + 400 + 200 gives
    // the 800 ms expected below.
    uint64_t start = clock.NowMs();
    EXPECT_EQ(drv.Find_Device(-1, -1), 0);
    EXPECT_EQ(drv.BoardType, 88);
    EXPECT_EQ(Conv(0).line.baud, 2000000u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"set param R62 "});
    // Pauses: 200 after the flush, 400 after the preset, 200 inside the EEPROM read.
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint32_t>{200, 400, 200}));
    EXPECT_GE(clock.NowMs() - start, 800u);
    EXPECT_FALSE(Conv(0).open);
}

TEST_F(ConnectionTest, AnOpenThatRaisesIsTracedAndSkipped) {
    // The two converters differ only in the raising open, so index 1 can be reached only by going
    // on after the exception.
    Load(Scenario({Converter(9, "\"type\": 88", "\"open\": {\"raise\": true}"),
                   Converter(9, "\"type\": 88")}));
    EXPECT_EQ(drv.Find_Device(-1, -1), 1);
    auto l = Lines();
    // Later lines come from the second converter's scan, so only the first two are compared, and
    // the size is asserted before they are indexed.
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "**** open device exception");
    EXPECT_EQ(l[1], "Open Usb Device : ret code 3 ");
    // The failed open gave no handle, so nothing is closed: no "FT_Close" box either.
    EXPECT_EQ(Conv(0).CountCalls(Call::Open), 1u);
    EXPECT_EQ(Conv(0).CountCalls(Call::Close), 0u);
    EXPECT_TRUE(errors.empty());
}

// Two failing converters in a row show that one failure neither ends the scan nor silences the box
// for the next. The type 5 converter comes first so that a handle has already been opened and
// closed when the failures happen.
TEST_F(ConnectionTest, AFailedOpenShowsItsOwnErrorBoxAndClosesNothing) {
    // The handle left from the first converter is stale once the scan closed it.
    Load(Scenario({Converter(5, ""), Converter(9, "\"type\": 88", "\"open\": {\"status\": 2}"),
                   Converter(9, "\"type\": 88", "\"open\": {\"status\": 2}")}));
    EXPECT_EQ(drv.Find_Device(-1, -1), -1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Open Usb Device : ret code 2 ",
                                                 "Open Usb Device : ret code 2 "}));
    EXPECT_EQ(errors, (std::vector<std::string>{"FT_Open - Device not found...",
                                                "FT_Open - Device not found..."}));
    EXPECT_EQ(Conv(0).CountCalls(Call::Close), 1u);
    for (size_t i : {1u, 2u}) EXPECT_EQ(Conv(i).CountCalls(Call::Close), 0u);
}

TEST_F(ConnectionTest, AConverterAnotherProgramUsesIsPassedOver) {
    // The second converter is free and holds the same board type, so the scan has something to
    // find once it has passed over the busy one.
    Load(Scenario(
        {Converter(9, "\"type\": 88", "\"in_use\": {\"pid\": 4321, \"program\": \"minicom\"}"),
         Converter(8, "\"type\": 88")}));
    EXPECT_EQ(drv.Find_Device(-1, -1), 1);
    auto l = Lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "converter 1-1: /dev/ttyUSB0 is in use by PID 4321 (minicom)");
    EXPECT_EQ(l[1], "Open Usb Device : ret code 3 ");
    ASSERT_FALSE(errors.empty());
    // The box carries the same explanation as the trace, on a second line under the general
    // message, so a user sees which program holds the port.
    EXPECT_EQ(errors[0], "FT_Open - Device not opened...\n"
                         "converter 1-1: /dev/ttyUSB0 is in use by PID 4321 (minicom)");
    EXPECT_FALSE(Conv(0).open);
    EXPECT_TRUE(Conv(0).written.empty());
    // The index counts skipped converters too: the board found at 1 is opened as 1, not as 0.
    EXPECT_EQ(drv.Open_Device(1), 88);
}

// A converter whose library call raises is passed over like one whose call fails; the
// scan goes on to the next.
struct RaiseCase {
    // The name is pasted into the scenario's "faults" object as it stands. The field found is the
    // index the scan should answer: 1 if the fault costs the first converter its place, 0 if the
    // scan gets past it.
    const char* call;
    int32_t found;
};

class ScanRaise : public ConnectionTest, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(ScanRaise, NeverEndsTheScan) {
    const auto& p = GetParam();
    Load(Scenario({Converter(9, "\"type\": 88",
                             "\"faults\": {\"" + std::string(p.call) + "\": {\"raise\": true}}"),
                   Converter(9, "\"type\": 88")}));
    EXPECT_EQ(drv.Find_Device(-1, -1), p.found);
    EXPECT_TRUE(errors.empty());
    // This holds for both outcomes: a second converter that was found has been closed again, and
    // one that was not needed was never opened.
    EXPECT_FALSE(Conv(1).open);
}

// The name generator drops the three characters "FT_", so a case is listed as Open or
// GetDeviceInfo.
INSTANTIATE_TEST_SUITE_P(Calls, ScanRaise,
                         ::testing::Values(RaiseCase{"FT_Open", 1},
                                           RaiseCase{"FT_GetDeviceInfo", 1},
                                           RaiseCase{"FT_Write", 1}, RaiseCase{"FT_Read", 1},
                                           RaiseCase{"FT_GetQueueStatus", 1},
                                           // Failing line settings and purges are not looked at.
                                           RaiseCase{"FT_SetBaudRate", 0}, RaiseCase{"FT_Purge", 0},
                                           RaiseCase{"FT_Close", 0}),
                         [](const auto& info) { return std::string(info.param.call).substr(3); });

TEST_F(ConnectionTest, BothConfigurationChecksFailing) {
    // The short reply is not limited to a number of times, so the repeated check fails like the
    // first one.
    Load(Scenario({Converter(
        9,
        "\"type\": 88, \"commands\": {\"eeprom_read\": {\"fault\": \"short\", \"count\": 4}}")}));
    EXPECT_EQ(drv.Find_Device(-1, -1), -1);
    auto sleeps = clock.Sleeps();
    // There is one 100 ms pause for each of the two failed checks, and two frames on the board:
    // the scan asks twice and then gives up.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100u), 2);
    EXPECT_EQ(BoardAt(0).frames.size(), 2u);
}

// The fields opened and unknown_trace are separate because they do not exclude each other. Type 99
// is traced as unrecognized and still opens, while type 0 is traced and stays unopened although
// its result, 0, is not negative.
struct TypeCase {
    int type;
    int32_t result;
    bool opened;
    bool unknown_trace;
};

class BoardTypes : public ConnectionTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(BoardTypes, OpenAndIdentify) {
    const auto& p = GetParam();
    // Matrix record at 0 for type 88 and at 28 for the others.
    Load(
        Scenario({Converter(8, "\"type\": " + std::to_string(p.type) + ", \"matrix\": [30, 50]")}));
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    EXPECT_EQ(drv.Open_Device(0), p.result);
    EXPECT_EQ(drv.Opened, p.opened);
    EXPECT_EQ(drv.MatrixDim1, 30);
    EXPECT_EQ(drv.MatrixDim2, 50);
    EXPECT_EQ(drv.CellCount, 1500);
    EXPECT_EQ(Traced("Type de carte non reconnue"), p.unknown_trace);
    // The thread is created even for an unrecognized type, and it stays suspended after
    // Open_Device returns.
    EXPECT_NE(AcqThread.load(), nullptr);
    EXPECT_TRUE(AcqThread.load()->Suspended());
    EXPECT_FALSE(ErrorReportOn);
    const auto& frames = BoardAt(0).frames;
    // Reading the matrix record is the last exchange of an opening, so its request is the last
    // frame: the start address follows 0x0A, then the length 8.
    EXPECT_EQ(frames.back(), (std::vector<uint8_t>{0x0A, uint8_t(p.type == 88 ? 0 : 28), 8, 0xFF}));
}

INSTANTIATE_TEST_SUITE_P(
    Listed, BoardTypes,
    ::testing::Values(TypeCase{15, 15, true, false}, TypeCase{17, 17, true, false},
                      TypeCase{19, 19, true, false}, TypeCase{21, 21, true, false},
                      TypeCase{88, 88, true, false}, TypeCase{0, 0, false, true},
                      TypeCase{99, 99, true, true}));

TEST_F(ConnectionTest, AFailedReadDuringIdentificationAnswersNothingLater) {
    Load(Scenario({Converter(9, "\"type\": 88")}));
    // No scan runs here, so the type is set by hand.
    drv.BoardType = 88;
    // The fault hits one read only. The FPGA version is asked for first, so it is the one lost,
    // and the firmware read after it succeeds.
    Conv(0).SetFault(Call::Read, {.status = 4, .times = 1});
    EXPECT_EQ(drv.Open_Device(0), 88);
    // Not "Fpga err - Firmware 2.03": the FPGA reply is not taken for the firmware's.
    EXPECT_EQ(Lines().at(0), "Fpga err - Firmware 1.31");
}

TEST_F(ConnectionTest, EachThreadThatNeverRanIsFreedWhenLetGoOf) {
    sim->Converters() = sim::DefaultScenario();
    // The count is compared with its value at the start, so threads that exist for other reasons
    // do not matter.
    const size_t before = TThread::Count();
    for (int init = 0; init < 3; ++init) {
        ASSERT_EQ(drv.Find_Device(-1, -1), 0);
        ASSERT_EQ(drv.Open_Device(0), 88);
        ASSERT_EQ(drv.Open_Device(0), 88); // again, without a close
    }
    // Six openings leave one thread more than before: each new opening frees the thread it
    // replaces, whether or not a scan came in between.
    EXPECT_EQ(TThread::Count(), before + 1);
    EXPECT_EQ(drv.Close_Device(), 1);
    EXPECT_EQ(TThread::Count(), before);
}

TEST_F(ConnectionTest, DefaultScenarioIdentifiesTheR62) {
    sim->Converters() = sim::DefaultScenario();
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    // The scan leaves its own trace lines, which are dropped here so that the full comparison
    // below sees only those of Open_Device.
    trace.Clear();
    EXPECT_EQ(drv.Open_Device(0), 88);
    EXPECT_TRUE(drv.Opened);
    EXPECT_EQ(Lines(), std::vector<std::string>{"Fpga 2.3 - Firmware 1.31"});
    EXPECT_EQ(drv.ReplyTimeout, 450);
    EXPECT_EQ(drv.MatrixDim1, 48);
    EXPECT_EQ(drv.CellCount, 2304);
    EXPECT_EQ(drv.WifiMode, 0);
    // Type 88 sets no version flag, even at 1.31.
    EXPECT_FALSE(drv.OptionFlags[TVAZEZ8::kNewFirmware]);
    EXPECT_EQ(Conv(0).line.baud, 2000000u);
    EXPECT_TRUE(Conv(0).open);
}

// The high byte of a version is the major number and the low byte the minor, in decimal: 0x011F
// gives 1 and 31, so "1.31".
struct VersionCase {
    const char* name;
    uint16_t firmware, fpga;
    std::string line;
    bool new_firmware;
};

class Versions : public ConnectionTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Versions, IdentificationLineAndFlag) {
    const auto& p = GetParam();
    Load(Scenario({Converter(8, "\"type\": 19, \"firmware\": " + std::to_string(p.firmware) +
                                    ", \"fpga\": " + std::to_string(p.fpga))}));
    drv.BoardType = 19;
    // All flags start as true, so a false one afterwards proves that Open_Device cleared it and
    // not that it was never set.
    drv.OptionFlags.fill(true);
    ASSERT_EQ(drv.Open_Device(0), 19);
    EXPECT_EQ(Lines().at(0), p.line);
    EXPECT_EQ(drv.OptionFlags[TVAZEZ8::kNewFirmware], p.new_firmware);
    EXPECT_FALSE(drv.OptionFlags[TVAZEZ8::kNewFirmwareWifi]);
    EXPECT_FALSE(drv.OptionFlags[0]);
}

// The firmware minor is counted in hundredths and may carry: 0x01FF is 1 + 255/100, shown as 3.55.
// The FPGA minor is printed as it is, so 0x0203 gives 2.3. A version of 0 is reported as an error.
// The new-firmware flag turns on between 1.30 and 1.31, and the carried 3.55 counts as new.
INSTANTIATE_TEST_SUITE_P(
    Lines, Versions,
    ::testing::Values(VersionCase{"fw131", 0x011F, 0x0203, "Fpga 2.3 - Firmware 1.31", true},
                      VersionCase{"fw130", 0x011E, 0x0203, "Fpga 2.3 - Firmware 1.30", false},
                      VersionCase{"minor_carries", 0x01FF, 0x0105, "Fpga 1.5 - Firmware 3.55",
                                  true},
                      VersionCase{"fpga_err", 0x011F, 0x0000, "Fpga err - Firmware 1.31", true},
                      VersionCase{"firmware_err", 0x0000, 0x0203, "Firmware err", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The separator applies to the firmware number only; the FPGA version keeps its point.
TEST_F(ConnectionTest, FirmwareLineUsesTheDecimalSeparator) {
    Load(Scenario({Converter(8, "\"type\": 19")}));
    drv.BoardType = 19;
    separator = ',';
    drv.Open_Device(0);
    EXPECT_EQ(Lines().at(0), "Fpga 2.3 - Firmware 1,31");
}

TEST_F(ConnectionTest, Firmware119WritesValuesUpAndBack) {
    // 0x0113 is firmware 1.19, since 0x13 is 19. The value 100 shows the plain case and 65535 the
    // overflow.
    Load(Scenario({Converter(
        8, "\"type\": 19, \"firmware\": \"0x0113\", \"values\": {\"1\": 100, \"2\": 65535}")}));
    drv.BoardType = 19;
    ASSERT_EQ(drv.Open_Device(0), 19);
    std::vector<std::vector<uint8_t>> writes;
    for (const auto& f : BoardAt(0).frames)
        if (f[0] == 0x0C) writes.push_back(f);
    // A write frame holds 0x0C, the value's number, its high byte, its low byte and 0xFF. Each
    // value goes out one higher and then as it was, so the order of the pairs matters: the last
    // write must restore the original.
    EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{0x0C, 1, 0, 101, 0xFF},
                                                         {0x0C, 1, 0, 100, 0xFF},
                                                         {0x0C, 2, 0, 0, 0xFF}, // 65535 + 1 wraps
                                                         {0x0C, 2, 0xFF, 0xFF, 0xFF}}));
    auto sleeps = clock.Sleeps();
    // One 300 ms pause occurs even when nothing is rewritten, as the test with zero values shows;
    // the two rewritten values account for the other two.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 300u), 3);
    EXPECT_EQ(Lines().at(0), "Fpga 2.3 - Firmware 1.19");
    EXPECT_FALSE(drv.OptionFlags[TVAZEZ8::kNewFirmware]);
    EXPECT_EQ(BoardAt(0).values[1], 100);
}

// The firmware is again 1.19, so the zero values alone explain why no 0x0C frame goes out.
TEST_F(ConnectionTest, Firmware119ValueZeroIsNotRewritten) {
    Load(Scenario({Converter(
        8, "\"type\": 19, \"firmware\": \"0x0113\", \"values\": {\"1\": 0, \"2\": 0}")}));
    drv.BoardType = 19;
    drv.Open_Device(0);
    for (const auto& f : BoardAt(0).frames) EXPECT_NE(f[0], 0x0C);
    auto sleeps = clock.Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 300u), 1);
}

TEST_F(ConnectionTest, Firmware119OnType88IsLeftAlone) {
    // The value 5 is not zero, so the skipped rewrite is due to the board type and not to the rule
    // for zero values.
    Load(
        Scenario({Converter(9, "\"type\": 88, \"firmware\": \"0x0113\", \"values\": {\"1\": 5}")}));
    drv.BoardType = 88;
    drv.Open_Device(0);
    for (const auto& f : BoardAt(0).frames) EXPECT_NE(f[0], 0x0C);
}

// d1 and d2 are what the board's record says; dim1 and dim2 are what the driver should hold
// afterwards.
struct MatrixCase {
    int d1, d2;
    int32_t dim1, dim2;
    bool rejected;
};

class MatrixBounds : public ConnectionTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(MatrixBounds, AcceptedOrFortyByForty) {
    const auto& p = GetParam();
    Load(Scenario({Converter(9, "\"type\": 88, \"matrix\": [" + std::to_string(p.d1) + ", " +
                                    std::to_string(p.d2) + "]")}));
    drv.BoardType = 88;
    // A rejected matrix does not fail the opening: the board type is still returned and the
    // fallback size is used.
    ASSERT_EQ(drv.Open_Device(0), 88);
    EXPECT_EQ(drv.MatrixDim1, p.dim1);
    EXPECT_EQ(drv.MatrixDim2, p.dim2);
    EXPECT_EQ(drv.CellCount, p.dim1 * p.dim2);
    std::string line = "Matrix not recognized " + std::to_string(p.d1) + "x" + std::to_string(p.d2);
    EXPECT_EQ(Traced(line), p.rejected);
}

// Both ends are included: 20 to 64 for the first dimension and 20 to 75 for the second. One
// dimension out of range replaces both, so 19x75 becomes 40x40 and not 40x75.
INSTANTIATE_TEST_SUITE_P(
    Bounds, MatrixBounds,
    ::testing::Values(MatrixCase{20, 20, 20, 20, false}, MatrixCase{64, 75, 64, 75, false},
                      MatrixCase{19, 75, 40, 40, true}, MatrixCase{65, 20, 40, 40, true},
                      MatrixCase{64, 76, 40, 40, true}, MatrixCase{20, 19, 40, 40, true}));

TEST_F(ConnectionTest, MatrixRecordUnreadableThreeTimes) {
    Load(Scenario({Converter(
        9, "\"type\": 88, \"commands\": {\"eeprom_read\": {\"fault\": \"no_reply\"}}")}));
    drv.BoardType = 88;
    // -3 means that the link opened but the matrix record could not be read. Opened stays false,
    // yet the acquisition thread already exists.
    EXPECT_EQ(drv.Open_Device(0), -3);
    EXPECT_FALSE(drv.Opened);
    EXPECT_NE(AcqThread.load(), nullptr);
    EXPECT_EQ(BoardAt(0).frames.size(), 2u + 3u); // two value reads, three EEPROM reads
    EXPECT_EQ(Lines().back(), "Eeprom read err");
    // The dimension is 32 here and not 40, because the 40 by 40 fallback is for a record that was
    // read and found out of range.
    EXPECT_EQ(drv.MatrixDim1, 32);
    EXPECT_EQ(drv.ReplyTimeout, 450);
    auto sleeps = clock.Sleeps();
    // 200 before the reads, and 200 after each failed read (plus 200 inside each read).
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 200u), 1 + 3 + 3);
}

TEST_F(ConnectionTest, MatrixRecordReadOnTheThirdTry) {
    // The fault ends after two reads, so the third and last try succeeds and the opening goes
    // through as usual.
    Load(Scenario({Converter(9, "\"type\": 88, \"commands\": {\"eeprom_read\": {\"fault\": "
                                "\"no_reply\", \"times\": 2}}")}));
    drv.BoardType = 88;
    EXPECT_EQ(drv.Open_Device(0), 88);
    EXPECT_TRUE(drv.Opened);
}

// The example file does what docs/scenarios.md says of it: the scan's first
// configuration query gets no answer and the second does; identification writes
// values 0 and 1 up by one and back, and reads the matrix record once.
TEST_F(ConnectionTest, OldFirmwareExample) {
    sim->Converters() =
        sim::LoadScenarioFile(std::string(R62_SOURCE_DIR) + "/docs/scenarios/old-firmware.json");
    // This asks for 8 bytes from address 8; the matrix record of a type 17 board is at address 28
    // instead, which keeps the two reads apart below.
    const std::vector<uint8_t> query{0x0A, 8, 8, 0xFF};
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    EXPECT_EQ(BoardAt(0).frames, (std::vector<std::vector<uint8_t>>{query, query}));
    // \xe7 is a single Latin-1 byte, so a UTF-8 spelling of the letter would not match.
    EXPECT_EQ(Lines(), std::vector<std::string>{"Read_Eeprom: err nb octet re\xe7u 0/10"});

    // The two configuration queries of the scan are dropped, as they also start with 0x0A and
    // would be counted among the matrix reads.
    BoardAt(0).frames.clear();
    ASSERT_EQ(drv.Open_Device(0), 17);
    std::vector<std::vector<uint8_t>> writes, eeprom_reads;
    for (const auto& f : BoardAt(0).frames) {
        if (f[0] == 0x0C) writes.push_back(f);
        if (f[0] == 0x0A) eeprom_reads.push_back(f);
    }
    // The number in the frame is one above the driver's value index: values 0 and 1 go out as 1
    // and 2. The first is 1200, written as 0x04B1 and then 0x04B0; the second is 34, written as 35
    // and then 34.
    EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{0x0C, 1, 0x04, 0xB1, 0xFF},
                                                         {0x0C, 1, 0x04, 0xB0, 0xFF},
                                                         {0x0C, 2, 0, 35, 0xFF},
                                                         {0x0C, 2, 0, 34, 0xFF}}));
    EXPECT_EQ(eeprom_reads, (std::vector<std::vector<uint8_t>>{{0x0A, 28, 8, 0xFF}}));
    EXPECT_EQ(Lines().back(), "Fpga 2.3 - Firmware 1.19");
}

// With one converter attached, 1 is the first index past the end. Both bad indexes are refused
// before any library call and before a thread is created.
TEST_F(ConnectionTest, OpenDeviceIndexChecks) {
    Load(Scenario({Converter(9, "\"type\": 88")}));
    EXPECT_EQ(drv.Open_Device(1), -1);
    EXPECT_EQ(drv.Open_Device(-1), -1);
    EXPECT_TRUE(Conv(0).calls.empty());
    EXPECT_EQ(AcqThread.load(), nullptr);
    EXPECT_FALSE(ErrorReportOn);
}

// A client that opens another device while one is open: the first is stopped and closed,
// not left open where no scan could open it again.
TEST_F(ConnectionTest, OpeningAnotherDeviceClosesTheOneOpen) {
    // The second round covers an opening that ended in -3: Opened is false then, but the link is
    // still held and must be closed all the same.
    for (bool identified : {true, false}) {
        SCOPED_TRACE(identified ? "identified" : "identification failed");
        Load(Scenario({Converter(9, "\"type\": 88"), Converter(9, "\"type\": 88")}));
        ASSERT_EQ(drv.Find_Device(-1, -1), 0);
        // The fault is set after the scan, because the scan needs an answered EEPROM read to find
        // the board.
        if (!identified) BoardAt(0).faults[sim::kCmdEepromRead] = {sim::FaultKind::NoReply, 0, -1};
        ASSERT_EQ(drv.Open_Device(0), identified ? 88 : -3);
        BoardAt(0).frames.clear();
        EXPECT_EQ(drv.Open_Device(1), 88);
        EXPECT_FALSE(Conv(0).open);
        EXPECT_TRUE(Conv(1).open);
        if (identified) {
            // The only frame the first board gets is the stop command.
            EXPECT_EQ(BoardAt(0).frames, (std::vector<std::vector<uint8_t>>{{0x15, 0xFF}}));
        }
        // The board must answer again for the last scan, which shows that the first converter can
        // be reopened.
        BoardAt(0).faults.clear();
        EXPECT_EQ(drv.Find_Device(-1, -1), 0);
    }
}

TEST_F(ConnectionTest, OpenDeviceThatRaises) {
    Load(Scenario({Converter(9, "\"type\": 88", "\"open\": {\"raise\": true}")}));
    // The mode is set to a nonzero value so that a reset by the failed opening would be seen.
    drv.WifiMode = 1;
    EXPECT_EQ(drv.Open_Device(0), -2);
    EXPECT_EQ(AcqThread.load(), nullptr);
    EXPECT_FALSE(drv.Opened);
    EXPECT_EQ(drv.WifiMode, 1);
}

// Without an earlier opening, closing answers -2 and makes no library call.
TEST_F(ConnectionTest, CloseBeforeAnyOpen) {
    Load(Scenario({Converter(9, "\"type\": 88")}));
    EXPECT_EQ(drv.Close_Device(), -2);
    EXPECT_TRUE(Conv(0).calls.empty());
}

TEST_F(ConnectionTest, CloseAfterUnplugChangesNothing) {
    sim->Converters() = sim::DefaultScenario();
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(drv.Open_Device(0), 88);
    // The pointer is kept to show that the failed close neither frees nor replaces the thread; the
    // fixture's destructor frees it later.
    TFTDIThread* thread = AcqThread.load();
    Conv(0).unplugged = true;
    EXPECT_EQ(drv.Close_Device(), -3);
    EXPECT_TRUE(drv.Opened);
    EXPECT_EQ(AcqThread.load(), thread);
    EXPECT_TRUE(Conv(0).open);
}

TEST_F(ConnectionTest, CloseStopsTheBoardAndClosesTheLink) {
    sim->Converters() = sim::DefaultScenario();
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(drv.Open_Device(0), 88);
    // The frames of the scan and the opening are dropped, so the stop command is the only one left
    // to compare.
    BoardAt(0).frames.clear();
    const size_t threads = TThread::Count();
    EXPECT_EQ(drv.Close_Device(), 1);
    EXPECT_FALSE(drv.Opened);
    EXPECT_EQ(AcqThread.load(), nullptr);
    // The thread never ran: it is freed as it is let go of.
    EXPECT_EQ(TThread::Count(), threads - 1);
    EXPECT_FALSE(Conv(0).open);
    EXPECT_EQ(BoardAt(0).frames, (std::vector<std::vector<uint8_t>>{{0x15, 0xFF}}));
}

TEST_F(ConnectionTest, CloseWithAFailingCloseLink) {
    sim->Converters() = sim::DefaultScenario();
    ASSERT_EQ(drv.Find_Device(-1, -1), 0);
    ASSERT_EQ(drv.Open_Device(0), 88);
    // Unlike an unplugged converter, a failing close call still ends the session: the result is
    // -1, but Opened is cleared.
    Conv(0).SetFault(Call::Close, {.status = 4});
    EXPECT_EQ(drv.Close_Device(), -1);
    EXPECT_FALSE(drv.Opened);
    EXPECT_TRUE(errors.empty()); // reporting is off after Open_Device
}

TEST_F(ConnectionTest, ASecondScanWhileTheBoardIsOpenFindsItAgain) {
    sim->Converters() = sim::DefaultScenario();
    for (int init = 0; init < 2; ++init) {
        ASSERT_EQ(drv.Find_Device(-1, -1), 0) << "Init " << init;
        ASSERT_EQ(drv.Open_Device(0), 88) << "Init " << init;
        EXPECT_TRUE(drv.Opened);
        // Reading the firmware version through the driver shows that the link works after each
        // opening, beyond the flags being set.
        EXPECT_EQ(drv.Read_Value(3), 0x011F);
    }
    // The second scan stopped the open board before it let go of it.
    auto frames = BoardAt(0).frames;
    // The frames of both rounds are kept, so the stop command is searched for among them instead
    // of being expected at a fixed place.
    EXPECT_NE(std::find(frames.begin(), frames.end(), std::vector<uint8_t>{0x15, 0xFF}),
              frames.end());
    EXPECT_EQ(drv.Close_Device(), 1);
}
