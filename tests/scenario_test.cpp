/*
 * Exercises the parser that turns a JSON scenario text into a list of simulated converters, some
 * with a simulated board attached as peer. Good input is checked by reading the resulting objects
 * field by field, down to single EEPROM bytes. Bad input is checked by comparing the whole error
 * message, so rewording a parser message breaks a test here. Most tests parse text held in the
 * source, while the last two go through the file loader, and the final one needs the scenario
 * files in the source tree.
 */
#include "sim/board.h"
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using sim::ParseScenario;
using sim::ScenarioError;

namespace {

// Turns the outcome of a parse into a string that can be compared. The file name passed in is only
// a label that the parser puts in front of its messages; nothing is opened. If the parse succeeds,
// the fixed text returned matches no expected message, so a wrongly accepted scenario fails the
// comparison. An exception of another type is not caught and fails the test by itself.
std::string ErrorOf(const std::string& text) {
    try {
        ParseScenario(text, "bench.json");
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Scenario, DefaultIsOneR62OnAnFtX) {
    auto cs = sim::DefaultScenario();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0]->type, 9u);
    EXPECT_EQ(cs[0]->id, 0x04036015u);
    // The peer is held through a more general pointer type, so the cast yields null when something
    // other than a board is attached. The fatal assertion after it ends the test before the null
    // pointer could be dereferenced.
    auto board = std::dynamic_pointer_cast<sim::Board>(cs[0]->peer);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->board_type, 88);
    EXPECT_EQ(board->values[sim::kValueFirmware], 0x011F);
    EXPECT_EQ(board->values[sim::kValueFpga], 0x0203);
    EXPECT_EQ(board->eeprom[0], 48);
    EXPECT_EQ(board->eeprom[1], 48);
    // The eight config bytes sit in the EEPROM from address 8, so config byte 2, the board type,
    // is at address 10. For type 88 the matrix pair is at addresses 0 and 1, as checked above.
    EXPECT_EQ(board->eeprom[8 + 2], 88);
    EXPECT_EQ(board->eeprom[8 + 7], 1);
}

TEST(Scenario, ReadsEveryField) {
    auto cs = ParseScenario(R"({
        // comments are allowed
        "converters": [
          {"type": 8, "id": "0x04036014", "description": "Bench A", "serial": "SN1",
           "driver_version": 66048, "unplugged": true, "port": "2-1.4",
           "in_use": {"pid": 4321, "program": "minicom", "tty": "ttyUSB7"},
           "open": {"status": 3},
           "faults": {"FT_GetDeviceInfo": {"status": 4, "times": 1}},
           "board": {"config": [7, 0, 19, 0, 0, 0, 0, 0], "matrix": [30, 40],
                     "firmware": "0x0113", "fpga": 259, "values": {"1": 100},
                     "eeprom": {"100": [1, 2, 3]}, "upload_status": 2,
                     "timing": {"first_byte_ms": 5, "gap_ms": 1},
                     "commands": {"value_read": {"fault": "short", "count": 2, "times": 1, "gap_ms": 100},
                                  "stop88": {"reply": [21, 0, 0, 255]}}}},
          {}
        ]})",
                            "t.json");
    // Fatal because the lines below index both entries.
    ASSERT_EQ(cs.size(), 2u);
    const auto& c = *cs[0];
    EXPECT_EQ(c.type, 8u);
    EXPECT_EQ(c.id, 0x04036014u);
    EXPECT_EQ(std::string(c.description.data()), "Bench A");
    EXPECT_EQ(std::string(c.serial.data()), "SN1");
    EXPECT_EQ(c.driver_version, 66048u);
    EXPECT_TRUE(c.unplugged);
    EXPECT_EQ(c.port, "2-1.4");
    ASSERT_TRUE(c.in_use);
    EXPECT_EQ(c.in_use->pid, 4321);
    EXPECT_EQ(c.in_use->program, "minicom");
    EXPECT_EQ(c.in_use->tty, "ttyUSB7");
    // The "open" object is a separate key in the JSON, yet it lands in the same fault map as the
    // calls listed under "faults".
    EXPECT_EQ(c.faults.at(sim::Call::Open).status, 3u);
    EXPECT_EQ(c.faults.at(sim::Call::GetDeviceInfo).times, 1);
    auto board = std::dynamic_pointer_cast<sim::Board>(c.peer);
    ASSERT_NE(board, nullptr);
    // The scenario gives no "type" for the board, so 19 comes from byte 2 of its config list.
    EXPECT_EQ(board->board_type, 19);
    EXPECT_EQ(board->eeprom[8], 7);
    EXPECT_EQ(board->eeprom[28], 30); // matrix record of a type other than 88
    EXPECT_EQ(board->eeprom[29], 40);
    // An EEPROM key is the start address of a run: "100": [1, 2, 3] fills 100, 101 and 102, so the
    // last value is found at 102.
    EXPECT_EQ(board->eeprom[102], 3);
    EXPECT_EQ(board->values[sim::kValueFirmware], 0x0113);
    // Word values may be written as plain numbers or as hex strings; firmware above uses the
    // string form, and this one the plain form.
    EXPECT_EQ(board->values[sim::kValueFpga], 259);
    EXPECT_EQ(board->values[1], 100);
    EXPECT_EQ(board->upload_status, 2);
    EXPECT_EQ(board->timing.first_byte_ms, 5u);
    EXPECT_EQ(board->faults.at(sim::kCmdValueRead).kind, sim::FaultKind::Short);
    // One command object is split over several maps: its fault goes to one, its gap to this one.
    // The gap of 100 belongs to this command alone and is distinct from the board-wide gap_ms of
    // 1.
    EXPECT_EQ(board->command_timing.at(sim::kCmdValueRead).gap_ms, 100u);
    EXPECT_EQ(board->stop_replies.at(sim::kCmdStop88).size(), 4u);
    // An empty entry is an FT-X converter with nothing behind it, on the next port,
    // whose serial port no program uses.
    EXPECT_EQ(cs[1]->type, 9u);
    EXPECT_EQ(cs[1]->peer, nullptr);
    // Default ports count from 1, so the entry at index 1 gets "1-2".
    EXPECT_EQ(cs[1]->port, "1-2");
    EXPECT_FALSE(cs[1]->in_use);
    // A program's name and tty may be left out.
    auto user = ParseScenario(R"({"converters": [{}, {}, {"in_use": {"pid": 9}}]})", "t.json");
    ASSERT_TRUE(user[2]->in_use);
    EXPECT_EQ(user[2]->in_use->program, "");
    // The default tty uses the index counted from 0, unlike the default port: the third entry gets
    // ttyUSB2.
    EXPECT_EQ(user[2]->in_use->tty, "ttyUSB2");
}

TEST(Scenario, FullLengthStringsKeepNoZeroByte) {
    auto cs = ParseScenario(R"({"converters": [{"description": ")" + std::string(64, 'D') +
                                R"(", "serial": ")" + std::string(16, 'S') + R"("}]})",
                            "t.json");
    // At full length the text fills the array and leaves no terminator, so the length must be
    // passed. Building the string from the pointer alone, as the test above does with short text,
    // would read past the end.
    EXPECT_EQ(std::string(cs[0]->description.data(), 64), std::string(64, 'D'));
    EXPECT_EQ(std::string(cs[0]->serial.data(), 16), std::string(16, 'S'));
}

// One rejected scenario with its exact message. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct BadCase {
    const char* name;
    std::string text;
    std::string message;
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, NamesFilePlaceAndProblem) {
    EXPECT_EQ(ErrorOf(GetParam().text), GetParam().message);
}

// Messages locate the problem in different ways. A syntax error gives line and column: in the
// first case 3:16 is the closing brace after the stray comma. A well-formed but invalid scenario
// gives the path to the key or element, with indexes from 0, so matrix[1] is the 256. Several
// inputs sit just past a limit: 65 description bytes against 64, 17 serial bytes against 16, and
// two bytes at EEPROM address 255, where only one still fits.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadScenario,
    ::testing::Values(
        BadCase{"syntax", "{\n  \"converters\": [\n    {\"type\": 9,}\n  ]\n}",
                "bench.json:3:16: syntax error while parsing object key - "
                "unexpected '}'; expected string literal"},
        BadCase{"number_overflow", "{\"converters\": [{\"type\": 9e99999}]}",
                "bench.json: number overflow parsing '9e99999'"},
        BadCase{"no_list", "{}", "bench.json: top level: missing \"converters\""},
        BadCase{"unknown_key", R"({"converters": [{"typ": 9}]})",
                "bench.json: converters[0].typ: unknown key"},
        BadCase{"negative", R"({"converters": [{"type": -1}]})",
                "bench.json: converters[0].type: must not be negative"},
        BadCase{"not_a_number", R"({"converters": [{"id": "0x4G"}]})",
                "bench.json: converters[0].id: \"0x4G\" is not a number"},
        BadCase{"long_description",
                R"({"converters": [{"description": ")" + std::string(65, 'x') + "\"}]}",
                "bench.json: converters[0].description: longer than 64 bytes"},
        BadCase{"long_serial", R"({"converters": [{"serial": "12345678901234567"}]})",
                "bench.json: converters[0].serial: longer than 16 bytes"},
        BadCase{"matrix_byte", R"({"converters": [{"board": {"matrix": [48, 256]}}]})",
                "bench.json: converters[0].board.matrix[1]: 256 is out of range 0..255"},
        BadCase{"matrix_size", R"({"converters": [{"board": {"matrix": [48]}}]})",
                "bench.json: converters[0].board.matrix: expected 2 bytes"},
        BadCase{"firmware", R"({"converters": [{"board": {"firmware": 70000}}]})",
                "bench.json: converters[0].board.firmware: 70000 is out of range 0..65535"},
        BadCase{"type_vs_config",
                R"({"converters": [{"board": {"type": 19, "config": [0,0,88,0,0,0,0,1]}}]})",
                "bench.json: converters[0].board.type: differs from byte 2 of config (88)"},
        BadCase{"fault_kind",
                R"({"converters": [{"board": {"commands": {"upload": {"fault": "sulk"}}}}]})",
                "bench.json: converters[0].board.commands.upload.fault: expected one of none, "
                "no_reply, "
                "short, wrong_echo, wrong_end, extra, garbage, refuse"},
        BadCase{"command", R"({"converters": [{"board": {"commands": {"reboot": {}}}}]})",
                "bench.json: converters[0].board.commands.reboot: unknown command (eeprom_read, "
                "value_write, "
                "value_read, stop, stop88, upload)"},
        BadCase{"eeprom_overflow", R"({"converters": [{"board": {"eeprom": {"255": [1, 2]}}}]})",
                "bench.json: converters[0].board.eeprom.255: expected 1 byte"},
        BadCase{"call", R"({"converters": [{"faults": {"FT_Reboot": {"status": 4}}}]})",
                "bench.json: converters[0].faults.FT_Reboot: unknown call"},
        BadCase{"port", R"({"converters": [{"port": "1.3"}]})",
                "bench.json: converters[0].port: expected a USB path such as \"1-3.2\""},
        BadCase{"in_use_without_pid", R"({"converters": [{"in_use": {"program": "minicom"}}]})",
                "bench.json: converters[0].in_use: missing \"pid\""},
        BadCase{"in_use_pid", R"({"converters": [{"in_use": {"pid": 0}}]})",
                "bench.json: converters[0].in_use.pid: 0 is out of range 1..2147483647"},
        BadCase{"in_use_key", R"({"converters": [{"in_use": {"pid": 5, "user": "root"}}]})",
                "bench.json: converters[0].in_use.user: unknown key"},
        BadCase{"open", R"({"converters": [{"open": {}}]})",
                "bench.json: converters[0].open: give a status or \"raise\": true"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scenario, MissingFile) {
    try {
        sim::LoadScenarioFile("/nonexistent/bench.json");
        // Reached only if the load throws nothing. FAIL records the failure and returns from the
        // test, so by default it does not pass through the catch below.
        FAIL() << "no error";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/bench.json: cannot be opened");
    }
}

TEST(Scenario, ExampleFilesInDocsLoad) {
    // The list is written out by hand, so a new example file is tested only once its name is added
    // here.
    for (const char* name :
         {"default", "two-converters", "no-device", "refusing-board", "old-firmware"}) {
        std::string path = std::string(R62_SOURCE_DIR) + "/docs/scenarios/" + name + ".json";
        // Checks only that loading succeeds, not what was loaded. The non-fatal form lets the loop
        // go on to the remaining files, and the path shows which one failed.
        EXPECT_NO_THROW(sim::LoadScenarioFile(path)) << path;
    }
}
