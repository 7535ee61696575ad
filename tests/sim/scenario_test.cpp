/*
 * Checks how scenario texts and files become simulated converters and boards, and how faulty ones
 * are refused with an exact message. One and OnBoard wrap a fragment into a full scenario; ErrorOf
 * runs it through both forms of ParseScenario and returns the message, which the BadScenario
 * tables compare word for word. ScenarioFiles does the same for files on disk, by way of LoadError
 * and a scratch directory. Further tests push the size limits, one of them under a lowered address
 * space limit that must be restored before the results are compared.
 */
#include "sim/board.h"
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

using sim::ParseScenario;
using sim::ScenarioError;

namespace {

// What ParseScenario throws; its form that does not throw must refuse alike.
std::string ErrorOf(const std::string& text, const std::string& name = "bench.json") {
    sim::Converters converters;
    std::string error;
    const bool parsed = ParseScenario(text, name, converters, error);
    try {
        ParseScenario(text, name);
    } catch (const ScenarioError& e) {
        EXPECT_FALSE(parsed);
        EXPECT_EQ(error, e.what());
        return e.what();
    }
    // Reached when nothing was thrown, so a text that one form accepts and the other refuses fails
    // here with the stray message.
    EXPECT_TRUE(parsed) << error;
    // A text that loads by mistake gives this string, which no expected message equals, so the
    // caller's comparison fails.
    return "no error";
}

std::string LoadError(const std::string& path) {
    try {
        // Another type of exception is not caught here and fails the test.
        sim::LoadScenarioFile(path);
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "no error";
}

// How a text that is not a number is refused, as a value and as a key.
const std::string kNotQuotedNumber =
    " is not a number (digits without quotes, or \"0x\" and hex digits)";
// JSON keys are quoted by nature, so a key may hold plain decimal digits where a quoted value may
// not; hence the second wording.
const std::string kNotKeyNumber =
    " is not a number (digits without leading zeros, or \"0x\" and hex digits)";

// One converter in a scenario, and one board.
std::string One(const std::string& converter) {
    // Messages about the fragment therefore name a place under converters[0].
    return "{\"converters\": [" + converter + "]}";
}
// The fragment holds the members of the board object without its braces; its messages name places
// under converters[0].board.
std::string OnBoard(const std::string& board) {
    return One("{\"board\": {" + board + "}}");
}

// `count` entries of `entry` separated by commas.
std::string Repeat(const std::string& entry, size_t count) {
    std::string s;
    s.reserve((entry.size() + 1) * count);
    // The comma goes before an entry, not after, so neither end has a stray one, and the caller
    // adds the brackets. A count of 0 gives an empty text.
    for (size_t i = 0; i < count; ++i) s += (i ? "," : "") + entry;
    return s;
}

// `{"0": 0, "1": 0, ...}` with `count` keys.
std::string NumberKeys(size_t count) {
    std::string s = "{";
    // A key's text is its number, so the highest key is count - 1: with 256 keys they run from 0
    // to 255.
    for (size_t i = 0; i < count; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\": 0";
    return s + "}";
}

} // namespace

TEST(Scenario, DefaultIsOneR62OnAnFtX) {
    auto cs = sim::DefaultScenario();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0]->type, 9u);
    EXPECT_EQ(cs[0]->id, 0x04036015u);
    // peer is held as a base type; the cast gives null when something other than a Board sits
    // behind the converter.
    auto board = std::dynamic_pointer_cast<sim::Board>(cs[0]->peer);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->board_type, 88);
    EXPECT_EQ(board->values[sim::kValueFirmware], 0x011F);
    EXPECT_EQ(board->values[sim::kValueFpga], 0x0203);
    // A type 88 board keeps its matrix record at addresses 0 and 1.
    EXPECT_EQ(board->eeprom[0], 48);
    EXPECT_EQ(board->eeprom[1], 48);
    // The config record starts at address 8, so its byte 2, the board type, is at 10 and its byte
    // 7 at 15.
    EXPECT_EQ(board->eeprom[8 + 2], 88);
    EXPECT_EQ(board->eeprom[8 + 7], 1);
}

TEST(Scenario, ReadsEveryField) {
    // The two entries are opposites: the first gives a value for a wide range of fields, the
    // second leaves everything to the defaults.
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
    // "open" is a short form for a fault of FT_Open and lands in the same map.
    EXPECT_EQ(c.faults.at(sim::Call::Open).status, 3u);
    EXPECT_EQ(c.faults.at(sim::Call::GetDeviceInfo).times, 1);
    auto board = std::dynamic_pointer_cast<sim::Board>(c.peer);
    ASSERT_NE(board, nullptr);
    // No "type" is given, so the type comes from byte 2 of config, 19.
    EXPECT_EQ(board->board_type, 19);
    EXPECT_EQ(board->eeprom[8], 7);
    EXPECT_EQ(board->eeprom[28], 30); // matrix record of a type other than 88
    EXPECT_EQ(board->eeprom[29], 40);
    // An eeprom entry names its first address: [1, 2, 3] at 100 fills 100 to 102.
    EXPECT_EQ(board->eeprom[102], 3);
    EXPECT_EQ(board->values[sim::kValueFirmware], 0x0113);
    EXPECT_EQ(board->values[sim::kValueFpga], 259);
    EXPECT_EQ(board->values[1], 100);
    EXPECT_EQ(board->upload_status, 2);
    EXPECT_EQ(board->timing.first_byte_ms, 5u);
    // One command entry can feed two maps: the fault with its count goes to faults, gap_ms to
    // command_timing, where 100 stands beside the board's own 1.
    EXPECT_EQ(board->faults.at(sim::kCmdValueRead).kind, sim::FaultKind::Short);
    EXPECT_EQ(board->command_timing.at(sim::kCmdValueRead).gap_ms, 100u);
    EXPECT_EQ(board->stop_replies.at(sim::kCmdStop88).size(), 4u);
    // An empty entry is an FT-X converter with nothing behind it, on the next port,
    // whose serial port no program uses.
    EXPECT_EQ(cs[1]->type, 9u);
    EXPECT_EQ(cs[1]->peer, nullptr);
    EXPECT_EQ(cs[1]->port, "1-2");
    EXPECT_FALSE(cs[1]->in_use);
    // A program's name and tty may be left out.
    auto user = ParseScenario(R"({"converters": [{}, {}, {"in_use": {"pid": 9}}]})", "t.json");
    ASSERT_TRUE(user[2]->in_use);
    EXPECT_EQ(user[2]->in_use->program, "");
    // The default tty takes the converter's position in the list, here 2.
    EXPECT_EQ(user[2]->in_use->tty, "ttyUSB2");
}

TEST(Scenario, FullLengthStringsKeepNoZeroByte) {
    auto cs = ParseScenario(R"({"converters": [{"description": ")" + std::string(64, 'D') +
                                R"(", "serial": ")" + std::string(16, 'S') + R"("}]})",
                            "t.json");
    // The length is given because the text fills the whole field and no zero byte ends it;
    // building the string from the pointer alone would read on past the field.
    EXPECT_EQ(std::string(cs[0]->description.data(), 64), std::string(64, 'D'));
    EXPECT_EQ(std::string(cs[0]->serial.data(), 16), std::string(16, 'S'));
}

TEST(Scenario, NumberForms) {
    // Hex digits may be of either case, and leading zeros do not count: the range is judged by
    // value, so even a long run of zeros before FFFF gives 65535.
    const struct {
        std::string written;
        uint16_t value;
    } cases[] = {
        {"0", 0},           {"65535", 65535},    {R"("0x0")", 0},
        {R"("0xfF")", 255}, {R"("0x0058")", 88}, {R"("0x00000000000000000000FFFF")", 65535}};
    for (const auto& c : cases) {
        auto cs = ParseScenario(OnBoard("\"firmware\": " + c.written), "t.json");
        EXPECT_EQ(std::dynamic_pointer_cast<sim::Board>(cs[0]->peer)->values[sim::kValueFirmware],
                  c.value)
            << c.written;
    }
    // Keys that are numbers may also be decimal.
    auto cs = ParseScenario(OnBoard(R"("values": {"0": 1, "0x0A": 2, "255": 3})"), "t.json");
    auto board = std::dynamic_pointer_cast<sim::Board>(cs[0]->peer);
    EXPECT_EQ(board->values[0], 1);
    EXPECT_EQ(board->values[10], 2);
    EXPECT_EQ(board->values[255], 3);
}

// Entries that agree with each other, and entries that act on their own.
TEST(Scenario, AgreeingAndActingEntriesLoad) {
    // Three pairs say the same thing twice: 0x0113 is 275, the value under key 4; byte 2 of config
    // is the type 17; and eeprom from 8 puts 17 at address 10. Repetition passes as long as the
    // numbers agree.
    auto cs = ParseScenario(One(R"({"faults": {"FT_Write": {"count": 2}},
                "board": {"type": 17, "firmware": "0x0113", "values": {"4": 275, "0x0A": 7},
                          "config": [0, 0, 17, 0, 0, 0, 0, 1], "eeprom": {"8": [0, 0, 17]},
                          "commands": {"stop": {"reply": []}, "upload": {"gap_ms": 2}}}})"),
                            "t.json");
    // A count without a status is enough for FT_Write, though it is refused for FT_Read.
    EXPECT_EQ(cs[0]->faults.at(sim::Call::Write).count, 2);
    auto board = std::dynamic_pointer_cast<sim::Board>(cs[0]->peer);
    EXPECT_EQ(board->values[sim::kValueFirmware], 275);
    EXPECT_EQ(board->values[10], 7);
    EXPECT_EQ(board->eeprom[10], 17);
    // An empty reply list is stored as an entry of its own, not dropped as if no reply had been
    // given: at would throw if the key were missing.
    EXPECT_TRUE(board->stop_replies.at(sim::kCmdStop).empty());
    // gap_ms alone makes a command entry act; no fault is needed.
    EXPECT_EQ(board->command_timing.at(sim::kCmdUpload).gap_ms, 2u);
}

// The whole literal, zero bytes and all.
template <size_t N> std::string WithZero(const char (&text)[N]) {
    // N counts the zero byte that ends the literal, so N - 1 leaves it out. Without the length,
    // the string would stop at the first zero byte inside the text.
    return std::string(text, N - 1);
}

struct BadCase {
    // Used as the test's name, so it must be unique within its suite instance and made of letters,
    // digits and underscores.
    const char* name;
    std::string text;
    // The whole message, compared for equality, so a change of wording in the parser must be
    // repeated here.
    std::string message;
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, NamesFilePlaceAndProblem) {
    EXPECT_EQ(ErrorOf(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadScenario,
    ::testing::Values(
        BadCase{"syntax", "{\n  \"converters\": [\n    {\"type\": 9,}\n  ]\n}",
                "bench.json:3:16: syntax error while parsing object key - unexpected '}'; expected "
                "string literal"},
        BadCase{"number_overflow", "{\"converters\": [{\"type\": 9e99999}]}",
                "bench.json: converters[0].type: 9e99999 has an exponent"},
        BadCase{"no_list", "{}", "bench.json: top level: missing \"converters\""},
        BadCase{"unknown_key", R"({"converters": [{"typ": 9}]})",
                "bench.json: converters[0].typ: unknown key"},
        BadCase{"negative", R"({"converters": [{"type": -1}]})",
                "bench.json: converters[0].type: must not be negative"},
        BadCase{"not_a_number", R"({"converters": [{"id": "0x4G"}]})",
                "bench.json: converters[0].id: \"0x4G\"" + kNotQuotedNumber},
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
                "no_reply, short, wrong_echo, wrong_end, extra, garbage, refuse"},
        BadCase{"command", R"({"converters": [{"board": {"commands": {"reboot": {}}}}]})",
                "bench.json: converters[0].board.commands.reboot: unknown command (eeprom_read, "
                "value_write, value_read, stop, stop88, upload)"},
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

// Numbers are JSON integers or "0x" and hex digits, nothing else.
INSTANTIATE_TEST_SUITE_P(
    Numbers, BadScenario,
    ::testing::Values(
        BadCase{"octal_looking", OnBoard(R"("firmware": "0437")"),
                "bench.json: converters[0].board.firmware: \"0437\"" + kNotQuotedNumber},
        BadCase{"decimal_in_quotes", One(R"({"type": "8"})"),
                "bench.json: converters[0].type: \"8\"" + kNotQuotedNumber},
        BadCase{"leading_space", One(R"({"type": " 9"})"),
                "bench.json: converters[0].type: \" 9\"" + kNotQuotedNumber},
        BadCase{"plus_sign", One(R"({"id": "+287"})"),
                "bench.json: converters[0].id: \"+287\"" + kNotQuotedNumber},
        BadCase{"space_minus", One(R"({"id": " -1"})"),
                "bench.json: converters[0].id: \" -1\"" + kNotQuotedNumber},
        BadCase{"hex_upper_x", One(R"({"id": "0X1F"})"),
                "bench.json: converters[0].id: \"0X1F\"" + kNotQuotedNumber},
        BadCase{"hex_no_digits", One(R"({"id": "0x"})"),
                "bench.json: converters[0].id: \"0x\"" + kNotQuotedNumber},
        BadCase{"hex_trailing_space", One(R"({"id": "0x1F "})"),
                "bench.json: converters[0].id: \"0x1F \"" + kNotQuotedNumber},
        BadCase{"hex_out_of_range", OnBoard(R"("firmware": "0x11170")"),
                "bench.json: converters[0].board.firmware: \"0x11170\" is out of range 0..65535"},
        BadCase{"hex_beyond_64_bits", OnBoard(R"("firmware": "0x10000000000000000")"),
                "bench.json: converters[0].board.firmware: \"0x10000000000000000\" is out of range "
                "0..65535"},
        BadCase{"leading_zero", One(R"({"type": 09})"),
                "bench.json:1:27: syntax error while parsing object - unexpected number literal; "
                "expected '}'"},
        BadCase{"fraction", One(R"({"type": 1.5})"),
                "bench.json: converters[0].type: 1.5 has a fraction"},
        BadCase{"whole_fraction", One(R"({"type": 9.0})"),
                "bench.json: converters[0].type: 9.0 has a fraction"},
        BadCase{"exponent", One(R"({"type": 1e2})"),
                "bench.json: converters[0].type: 1e2 has an exponent"},
        BadCase{"exponent_overflow", One(R"({"type": 1e400})"),
                "bench.json: converters[0].type: 1e400 has an exponent"},
        BadCase{"above_64_bits", One(R"({"type": 18446744073709551616})"),
                "bench.json: converters[0].type: 18446744073709551616 is out of range "
                "0..4294967295"},
        BadCase{"above_64_bits_in_array", OnBoard(R"("matrix": [99999999999999999999, 48])"),
                "bench.json: converters[0].board.matrix[0]: 99999999999999999999 is out of range "
                "0..255"},
        BadCase{"above_double", One(R"({"type": 1)" + std::string(400, '0') + "}"),
                "bench.json: converters[0].type: 1" + std::string(63, '0') +
                    "... is out of range 0..18446744073709551615"},
        BadCase{"minus_zero", One(R"({"type": -0})"),
                "bench.json: converters[0].type: must not have a sign"},
        BadCase{"negative_fraction", One(R"({"type": -1.5})"),
                "bench.json: converters[0].type: must not be negative"},
        BadCase{"negative_beyond_64_bits", One(R"({"type": -99999999999999999999})"),
                "bench.json: converters[0].type: must not be negative"},
        BadCase{"in_array", OnBoard(R"("matrix": [48, 4.8])"),
                "bench.json: converters[0].board.matrix[1]: 4.8 has a fraction"},
        BadCase{"boolean", One(R"({"type": true})"),
                "bench.json: converters[0].type: expected a number"},
        BadCase{"key_leading_zero", OnBoard(R"("values": {"01": 5})"),
                "bench.json: converters[0].board.values.01: \"01\"" + kNotKeyNumber},
        BadCase{"key_sign", OnBoard(R"("eeprom": {"+1": [5]})"),
                "bench.json: converters[0].board.eeprom.+1: \"+1\"" + kNotKeyNumber},
        BadCase{"key_out_of_range", OnBoard(R"("values": {"0x100": 5})"),
                "bench.json: converters[0].board.values.0x100: \"0x100\" is out of range 0..255"},
        BadCase{
            "times_zero", OnBoard(R"("commands": {"upload": {"fault": "refuse", "times": 0}})"),
            "bench.json: converters[0].board.commands.upload.times: 0 is out of range 1..1000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same thing twice, or two entries that contradict each other.
INSTANTIATE_TEST_SUITE_P(
    Conflicts, BadScenario,
    ::testing::Values(
        BadCase{"key_twice", One(R"({"type": 9, "id": 1, "type": 8})"),
                "bench.json: converters[0].type: duplicate key"},
        BadCase{"list_twice", R"({"converters": [], "converters": [{}]})",
                "bench.json: converters: duplicate key"},
        BadCase{"command_twice",
                OnBoard(R"("commands": {"upload": {"fault": "refuse", "fault": "short"}})"),
                "bench.json: converters[0].board.commands.upload.fault: duplicate key"},
        BadCase{
            "open_and_ft_open",
            One(R"({"open": {"status": 3}, "faults": {"FT_Open": {"status": 2}}})"),
            "bench.json: converters[0].faults.FT_Open: conflicts with \"open\" (give one of them)"},
        // Keys are taken in sorted order.
        BadCase{"value_spelt_twice", OnBoard(R"("values": {"1": 5, "0x01": 6})"),
                "bench.json: converters[0].board.values.1: value 1 is also given by values.0x01"},
        BadCase{"value_and_firmware", OnBoard(R"("firmware": "0x0113", "values": {"4": 300})"),
                "bench.json: converters[0].board.values.4: differs from firmware (275)"},
        BadCase{"value_and_fpga", OnBoard(R"("fpga": 259, "values": {"0x5": 258})"),
                "bench.json: converters[0].board.values.0x5: differs from fpga (259)"},
        BadCase{"eeprom_overlap", OnBoard(R"("eeprom": {"0": [1, 2], "1": [2]})"),
                "bench.json: converters[0].board.eeprom.1: address 1 is also given by eeprom.0"},
        BadCase{"eeprom_and_config",
                OnBoard(R"("config": [0,0,88,0,0,0,0,1], "eeprom": {"12": [0, 5]})"),
                "bench.json: converters[0].board.eeprom.12: address 13 differs from config (0)"},
        BadCase{"eeprom_and_type", OnBoard(R"("type": 17, "eeprom": {"10": [88]})"),
                "bench.json: converters[0].board.eeprom.10: address 10 differs from type (17)"},
        BadCase{"eeprom_and_matrix",
                OnBoard(R"("type": 17, "matrix": [30, 40], "eeprom": {"28": [31]})"),
                "bench.json: converters[0].board.eeprom.28: address 28 differs from matrix (30)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Entries that would do nothing.
INSTANTIATE_TEST_SUITE_P(
    NoEffect, BadScenario,
    ::testing::Values(
        BadCase{"count_without_fault", OnBoard(R"("commands": {"upload": {"count": 3}})"),
                "bench.json: converters[0].board.commands.upload.count: does nothing without "
                "\"fault\""},
        BadCase{"times_without_fault",
                OnBoard(R"("commands": {"value_read": {"times": 1, "gap_ms": 3}})"),
                "bench.json: converters[0].board.commands.value_read.times: does nothing without "
                "\"fault\""},
        BadCase{"empty_command", OnBoard(R"("commands": {"upload": {}})"),
                "bench.json: converters[0].board.commands.upload: does nothing: give a fault or a "
                "timing"},
        BadCase{"empty_stop", OnBoard(R"("commands": {"stop88": {}})"),
                "bench.json: converters[0].board.commands.stop88: does nothing: give a fault, a "
                "timing or a reply"},
        BadCase{"count_of_no_reply",
                OnBoard(R"("commands": {"upload": {"fault": "no_reply", "count": 2}})"),
                "bench.json: converters[0].board.commands.upload.count: only short, extra and "
                "garbage take a count"},
        BadCase{"refuse_elsewhere", OnBoard(R"("commands": {"eeprom_read": {"fault": "refuse"}})"),
                "bench.json: converters[0].board.commands.eeprom_read.fault: \"refuse\" applies "
                "only to upload"},
        BadCase{
            "empty_timing", OnBoard(R"("timing": {})"),
            "bench.json: converters[0].board.timing: does nothing: give first_byte_ms or gap_ms"},
        BadCase{"empty_fault", One(R"({"faults": {"FT_Read": {}}})"),
                "bench.json: converters[0].faults.FT_Read: does nothing: give a status or "
                "\"raise\": true"},
        BadCase{"read_count_alone", One(R"({"faults": {"FT_Read": {"count": 3, "times": 1}}})"),
                "bench.json: converters[0].faults.FT_Read: does nothing: give a status or "
                "\"raise\": true"},
        BadCase{"status_zero", One(R"({"faults": {"FT_Purge": {"status": 0, "raise": false}}})"),
                "bench.json: converters[0].faults.FT_Purge: does nothing: give a status or "
                "\"raise\": true"},
        BadCase{"write_times_alone", One(R"({"faults": {"FT_Write": {"times": 2}}})"),
                "bench.json: converters[0].faults.FT_Write: does nothing: give a status, "
                "\"raise\": true or a count"},
        BadCase{"count_of_close", One(R"({"faults": {"FT_Close": {"status": 4, "count": 1}}})"),
                "bench.json: converters[0].faults.FT_Close.count: only FT_Read and FT_Write report "
                "a count"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys and texts as the message shows them: escaped, on one line, cut when long.
INSTANTIATE_TEST_SUITE_P(
    Shown, BadScenario,
    ::testing::Values(
        BadCase{"nul_in_key", One(R"({"ty\u0000pe": 9})"),
                "bench.json: converters[0].ty\\u0000pe: unknown key"},
        BadCase{"controls_in_key", One(R"({"a\nb\u001b[2J\u007f\u009b\t": 9})"),
                "bench.json: converters[0].a\\nb\\u001b[2J\\u007f\\u009b\\t: unknown key"},
        BadCase{"accents_kept", One(R"({"reçu": 9})"),
                "bench.json: converters[0].reçu: unknown key"},
        BadCase{"long_key", One("{\"" + std::string(100, 'k') + "\": 9}"),
                "bench.json: converters[0]." + std::string(64, 'k') + "...: unknown key"},
        BadCase{"control_in_value", One(R"({"id": "0x1\r\n"})"),
                "bench.json: converters[0].id: \"0x1\\r\\n\"" + kNotQuotedNumber},
        BadCase{"raw_control_in_text", "{\"converters\": [{\"serial\": \"a\x01\"}]}",
                "bench.json:1:30: syntax error while parsing value - invalid string: control "
                "character U+0001 (SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"},
        BadCase{"bad_utf8", "{\"converters\": [{\"serial\": \"a\xff\"}]}",
                "bench.json:1:30: syntax error while parsing value - invalid string: ill-formed "
                "UTF-8 byte; last read: '\"a\\xff'"},
        // A zero byte would end the text there: the misspelt key after it would go unseen.
        BadCase{"zero_byte", WithZero("{\"converters\": []}\n\0\n{\"typo\": 1}"),
                "bench.json:2:1: zero byte (a scenario file is text)"},
        BadCase{"zero_byte_in_text", WithZero("{\"converters\": [{\"serial\": \"a\0\"}]}"),
                "bench.json:1:30: zero byte (a scenario file is text)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scenario, FileNameShownOnOneLine) {
    // The name goes through escaping as keys do: its line break becomes a backslash and an n.
    EXPECT_EQ(ErrorOf("{}", "a\nb.json"), "a\\nb.json: top level: missing \"converters\"");
}

// Each limit: at the limit the file loads, one past it is refused with the limit named.
TEST(Scenario, Limits) {
    // Kept without brackets so that the same text can take one more entry for the refusal.
    const std::string converters = Repeat("{}", sim::kScenarioMaxConverters);
    EXPECT_EQ(ParseScenario("{\"converters\": [" + converters + "]}", "t.json").size(),
              sim::kScenarioMaxConverters);
    EXPECT_EQ(ErrorOf("{\"converters\": [" + converters + ",{}]}"),
              "bench.json: converters: more than 127 converters");

    // Builds a stop reply of n zeros, a list that is valid in content, so its length alone
    // decides.
    const auto reply = [](size_t n) {
        return OnBoard(R"("commands": {"stop": {"reply": [)" + Repeat("0", n) + "]}}");
    };
    auto cs = ParseScenario(reply(sim::kScenarioMaxArray), "t.json");
    EXPECT_EQ(
        std::dynamic_pointer_cast<sim::Board>(cs[0]->peer)->stop_replies[sim::kCmdStop].size(),
        sim::kScenarioMaxArray);
    EXPECT_EQ(ErrorOf(reply(sim::kScenarioMaxArray + 1)),
              "bench.json: converters[0].board.commands.stop.reply: more than 65536 entries");

    // 256 keys are the whole range 0 to 255. With 257 the last key, 256, would also be out of
    // range, but the message shows that the number of keys is judged first.
    EXPECT_NO_THROW(ParseScenario(OnBoard("\"values\": " + NumberKeys(256)), "t.json"));
    EXPECT_EQ(ErrorOf(OnBoard("\"values\": " + NumberKeys(257))),
              "bench.json: converters[0].board.values: more than 256 keys");

    // Ten nested arrays pass the depth check and are refused just for not being an object.
    EXPECT_EQ(ErrorOf(std::string(10, '[') + std::string(10, ']')),
              "bench.json: top level: expected an object");
    // The eleventh array is one too deep. Its path has ten indices because the outermost array has
    // none.
    EXPECT_EQ(ErrorOf(std::string(11, '[') + std::string(11, ']')),
              "bench.json: [0][0][0][0][0][0][0][0][0][0]: nested more than 10 levels deep");

    // Four arrays of 65536 under unknown keys: 1 + 3 * 65537 values before the fourth,
    // whose entry 65531 is one past the limit.
    const std::string array = "[" + Repeat("0", sim::kScenarioMaxArray) + "]";
    // The first three arrays leave 262144 - 196612 = 65532 values. The fourth array itself takes
    // one, so its entries 0 to 65530 still fit. The message also shows that the limit comes before
    // the check for unknown keys, since "a" would be one.
    EXPECT_EQ(ErrorOf("{\"a\": " + array + ", \"b\": " + array + ", \"c\": " + array +
                      ", \"d\": " + array + "}"),
              "bench.json: d[65531]: more than 262144 values in the file");

    // Blank text would otherwise be a syntax error; the size is judged first.
    EXPECT_EQ(ErrorOf(std::string(sim::kScenarioMaxBytes + 1, ' ')),
              "bench.json: larger than 16 MiB (16777216 bytes)");
}

// A scratch directory, removed with what it holds.
class ScenarioFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the name must be a writable array, not a
        // pointer to a literal.
        char name[] = "/tmp/r62-scenario-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        // rmdir removes nothing but an empty directory, so the files go first. Failures are
        // ignored, as a name may be listed twice or its file already gone.
        for (const auto& path : made) std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    std::string Path(const std::string& name) {
        // The name is noted before the file exists, so that TearDown also finds what a test left
        // half done. A file created in dir without Path would keep the directory from being
        // removed.
        made.push_back(dir + "/" + name);
        return made.back();
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = Path(name);
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned. Binary mode keeps the bytes and thus the size as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir;
    std::vector<std::string> made;
};

// Files that are refused before anything is read from them: none of these may block or
// fill memory (/dev/zero never ends; the FIFO has no writer).
TEST_F(ScenarioFiles, RefusedWithTheirReason) {
    const std::string fifo = Path("fifo.json");
    // Opening a FIFO for reading waits for a writer by default, so a loader that opened it the
    // plain way would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = Path("big.json");
    // truncate grows the empty file to one byte past the limit without the test writing 16 MiB.
    // Write lists the name a second time, which TearDown tolerates.
    ASSERT_EQ(truncate(Write("big.json", "").c_str(), off_t(sim::kScenarioMaxBytes) + 1), 0);
    const std::string subdir = Path("sub.json");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

    // The system's own reason is shown just for a failed open; the last path is empty, so its
    // message has no name in front.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/dev/zero", "/dev/zero: not a regular file"},
        {fifo, fifo + ": not a regular file"},
        {big, big + ": larger than 16 MiB (16777216 bytes)"},
        {subdir, subdir + ": is a directory"},
        {dir + "/missing.json", dir + "/missing.json: cannot be opened: No such file or directory"},
        {"/nonexistent/bench.json",
         "/nonexistent/bench.json: cannot be opened: No such file or directory"},
        {"", "scenario file name is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadError(c.path), c.message) << c.path;
    // Done here while the directory is empty; TearDown's attempt on the same name then fails
    // unnoticed.
    rmdir(subdir.c_str());
}

TEST_F(ScenarioFiles, ReadsAFileUpToTheSizeLimit) {
    const std::string text = "{\"converters\": [{}]}";
    // Line breaks pad the text to exactly the limit; JSON allows white space after the value, so
    // it stays valid.
    const std::string path =
        Write("full.json", text + std::string(sim::kScenarioMaxBytes - text.size(), '\n'));
    EXPECT_EQ(sim::LoadScenarioFile(path).size(), 1u);
    // Errors in the content carry the path as it was passed in, directory included.
    EXPECT_EQ(LoadError(Write("bad.json", One(R"({"type": -1})"))),
              dir + "/bad.json: converters[0].type: must not be negative");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true; // reserves more address space than any limit allows
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The test is nested because a compiler
// without that macro could not parse the condition in the #elif itself.
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// Address space of this process now, in bytes.
size_t AddressSpace() {
    // statm gives sizes in pages, the first being the whole address space, so the result is that
    // number times the page size. This file exists on Linux.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * size_t(sysconf(_SC_PAGESIZE));
}

// Hostile files at the size limit are refused within a fixed memory budget: 128 MiB of
// address space above what the test holds. Without the limits each of these takes
// gigabytes.
TEST(Scenario, HostileFilesStayWithinAMemoryBudget) {
    const size_t size = sim::kScenarioMaxBytes;
    // head, as many units as fit, tail.
    const auto fill = [size](std::string head, const std::string& unit, const std::string& tail) {
        // Rounded down, so the text does not exceed the size limit; otherwise the size check would
        // refuse it before the limit under test comes into play. head and tail must together be
        // shorter than size, as the subtraction is unsigned.
        const size_t units = (size - head.size() - tail.size()) / unit.size();
        // head is the lambda's own copy; reserving up front spares it from growing again and again
        // while the units are appended.
        head.reserve(size);
        for (size_t i = 0; i < units; ++i) head.append(unit);
        return head + tail;
    };
    // 1 + 4 * 60001 values in the first four, and the fifth passes the limit.
    const std::string inner = "[" + Repeat("0", 60000) + "]";
    // In the third case 262144 - 240005 leaves 22139 values; the fifth array takes one, so its
    // entries 0 to 22137 fit and 22138 is refused. The last text is not closed at all, yet the
    // depth is reported, since the eleventh bracket comes long before the missing end.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {fill("{\"converters\": [{}", ",{}", "]}"),
         "bench.json: converters: more than 127 converters"},
        {fill("{\"converters\": [{\"x\": [0", ",0", "]}]}"),
         "bench.json: converters[0].x: more than 65536 entries"},
        {fill("[" + inner, "," + inner, "]"),
         "bench.json: [4][22138]: more than 262144 values in the file"},
        {fill("{\"converters\": [{\"description\": \"", "d", "\"}]}"),
         "bench.json: converters[0].description: longer than 64 bytes"},
        {fill("", "[", ""),
         "bench.json: [0][0][0][0][0][0][0][0][0][0]: nested more than 10 levels deep"},
    };
    // Holds the limits to go back to after a case.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    for (const auto& c : cases) {
        std::string error;
        {
            // Skipped under a sanitizer, where the parser's messages are still checked but not its
            // use of memory.
            if (!kOwnAllocator) {
                struct rlimit budget = old;
                // Measured anew for a case, with the texts already built, so 128 MiB is what
                // parsing may add. Just the soft limit is lowered: an ordinary process could not
                // raise a lowered hard limit again, and the old value could not be restored.
                budget.rlim_cur = AddressSpace() + (size_t(128) << 20);
                ASSERT_EQ(setrlimit(RLIMIT_AS, &budget), 0);
            }
            try {
                ParseScenario(c.text, "bench.json");
                error = "no error";
            } catch (const ScenarioError& e) {
                error = e.what();
            } catch (const std::bad_alloc&) {
                // A parser that exceeds the budget shows up as a failed comparison instead of
                // ending the test program.
                error = "out of memory";
            }
            // Put back before EXPECT_EQ, which may itself need memory for its report.
            setrlimit(RLIMIT_AS, &old);
        }
        // The start of the text tells the cases apart; a failure would otherwise print up to 16
        // MiB.
        EXPECT_EQ(error, c.message) << c.text.substr(0, 40);
    }
}

TEST(Scenario, ExampleFilesInDocsLoad) {
    // The list is written out here, so a new example file is tested once its name is added.
    // Loading is the whole check; what the files contain is not compared.
    for (const char* name :
         {"default", "two-converters", "no-device", "refusing-board", "old-firmware"}) {
        std::string path = std::string(R62_SOURCE_DIR) + "/docs/scenarios/" + name + ".json";
        EXPECT_NO_THROW(sim::LoadScenarioFile(path)) << path;
    }
}
