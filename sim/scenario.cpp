/*
 * Turns scenario text into converters, with their boards attached as peers. The file is read,
 * checked for size and zero bytes, built into a bounded JSON document, and then walked from the
 * top by ReadDocument, ReadConverter and ReadBoard. A Place travels down with the values, and its
 * Fail throws a ScenarioError that names the spot; ParseScenario turns that into false and a
 * message, and its throwing overload turns the message back into an exception. The order of steps
 * in ReadBoard matters, because later entries are compared with earlier ones and the matrix
 * address depends on the board type.
 */
#include "sim/scenario.h"

#include "platform/file.h"
#include "platform/text.h"
#include "sim/board.h"
#include "sim/bounded_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace sim {

namespace {

using nlohmann::json;

using platform::Printable;

// Where a value stands in the file, as a path: converters[0].board.matrix[1].
struct Place {
    // Held by reference and passed on by At, so a Place must not outlive the string that
    // ParseScenario keeps.
    const std::string& file; // printable already
    std::string path;

    Place At(const std::string& key) const { return {file, JoinKey(path, key)}; }
    Place At(size_t index) const { return {file, JoinIndex(path, index)}; }

    // Never returns, so the lines after a check such as `if (!v.is_array()) place.Fail(...)` can
    // rely on the value having passed it.
    [[noreturn]] void Fail(const std::string& what) const {
        throw ScenarioError(PlaceMessage(file, path, what));
    }
};

// Callers use contains() and operator[] on the object afterwards, which relies on the type check
// made here. A key missing from `allowed` is refused, so a new setting has to be added to its
// reader's list as well.
void CheckKeys(const json& object, const Place& place, const std::set<std::string>& allowed) {
    if (!object.is_object()) place.Fail("expected an object");
    for (const auto& [key, value] : object.items())
        if (!allowed.count(key)) place.At(key).Fail("unknown key");
}

// TooLarge is kept apart from Bad so that a well-formed number beyond 64 bits is answered with the
// allowed range and not called malformed.
enum class Digits { Ok, Bad, TooLarge };

Digits ParseDigits(std::string_view digits, int base, uint64_t& n) {
    if (digits.empty()) return Digits::Bad;
    // The characters are checked before the conversion, so that twenty nines followed by an x is
    // Bad; std::from_chars alone would report it as out of range.
    for (char c : digits) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!decimal && !(base == 16 && hex)) return Digits::Bad;
    }
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, n, base);
    if (ec == std::errc::result_out_of_range) return Digits::TooLarge;
    return ec == std::errc() && stop == end ? Digits::Ok : Digits::Bad;
}

// A number in quotes: "0x" and hex digits; a key may also be decimal digits without
// leading zeros.
Digits ParseQuoted(std::string_view s, bool decimal, uint64_t& n) {
    // Something must follow the prefix: "0x" alone ends up Bad, and so does "0X1F", as the prefix
    // is lower case. "0x1F" gives 31.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return ParseDigits(s.substr(2), 16, n);
    // As a key "0" and "10" are fine, while "010" is refused. Hexadecimal remains a second
    // spelling of the same number, which the callers have to watch for duplicates.
    if (decimal && !(s.size() > 1 && s[0] == '0')) return ParseDigits(s, 10, n);
    return Digits::Bad;
}

std::string Range(uint64_t min, uint64_t max) {
    return "out of range " + std::to_string(min) + ".." + std::to_string(max);
}

// `key` selects both the accepted spelling and the advice in the message: a key may be decimal,
// while a value in quotes has to be hexadecimal because a decimal one can be written without
// quotes.
uint64_t QuotedNumber(const std::string& s, const Place& place, uint64_t min, uint64_t max,
                      bool key) {
    const std::string shown = "\"" + Printable(s) + "\"";
    uint64_t n = 0;
    switch (ParseQuoted(s, key, n)) {
    case Digits::Ok:
        if (n < min || n > max) place.Fail(shown + " is " + Range(min, max));
        return n;
    case Digits::TooLarge:
        place.Fail(shown + " is " + Range(min, max));
    case Digits::Bad:
        break;
    }
    place.Fail(shown + (key ? " is not a number (digits without leading zeros, or \"0x\" and "
                              "hex digits)"
                            : " is not a number (digits without quotes, or \"0x\" and hex "
                              "digits)"));
}

// An unsigned number given as a JSON integer or as a "0x..." text. The reader lets no
// other JSON number through; the defaults here are integers.
uint64_t Number(const json& v, const Place& place, uint64_t min, uint64_t max) {
    if (v.is_string()) return QuotedNumber(v.get_ref<const std::string&>(), place, min, max, false);
    if (v.is_binary()) {
        // A byte given as 99999999999999999999 fails here with "is out of range 0..255".
        const json::binary_t& digits = v.get_binary();
        place.Fail(Printable(std::string(digits.begin(), digits.end())) + " is " + Range(min, max));
    }
    if (!v.is_number_integer()) place.Fail("expected a number");
    // A default such as json(9) is stored as a signed integer, so it reaches the sign test here.
    // Without that test, reading a negative one as uint64_t would give a huge number.
    if (!v.is_number_unsigned() && v.get<int64_t>() < 0) place.Fail("must not be negative");
    const uint64_t n = v.get<uint64_t>();
    if (n < min || n > max) place.Fail(std::to_string(n) + " is " + Range(min, max));
    return n;
}

// An object key that is a number; `place` is the key's own.
uint64_t KeyNumber(const std::string& key, const Place& place, uint64_t min, uint64_t max) {
    return QuotedNumber(key, place, min, max, true);
}

bool Bool(const json& v, const Place& place) {
    if (!v.is_boolean()) place.Fail("expected true or false");
    return v.get<bool>();
}

std::string Text(const json& v, const Place& place, size_t max_bytes) {
    if (!v.is_string()) place.Fail("expected a text");
    const std::string& s = v.get_ref<const std::string&>();
    // The limit is in bytes, not characters, so a text with accents reaches it sooner. For the
    // description and serial it equals the size of the converter's field.
    if (s.size() > max_bytes) place.Fail("longer than " + std::to_string(max_bytes) + " bytes");
    return s;
}

std::vector<uint8_t> Bytes(const json& v, const Place& place, size_t min_size, size_t max_size) {
    if (!v.is_array()) place.Fail("expected an array of bytes");
    if (v.size() < min_size || v.size() > max_size)
        place.Fail(min_size == max_size ? "expected " + std::to_string(min_size) +
                                              (min_size == 1 ? " byte" : " bytes")
                                        : "expected " + std::to_string(min_size) + " to " +
                                              std::to_string(max_size) + " bytes");
    std::vector<uint8_t> out;
    // The range 0 to 255 is enforced before the cast, so no value is cut. A bad entry is reported
    // by its index.
    for (size_t i = 0; i < v.size(); ++i) out.push_back(uint8_t(Number(v[i], place.At(i), 0, 255)));
    return out;
}

// `timing` comes in as the starting point, and a key that is absent keeps its value from there.
// The keys themselves are checked by the callers.
Timing ReadTiming(const json& v, const Place& place, Timing timing) {
    if (v.contains("first_byte_ms"))
        timing.first_byte_ms =
            uint32_t(Number(v["first_byte_ms"], place.At("first_byte_ms"), 0, 60000));
    if (v.contains("gap_ms"))
        timing.gap_ms = uint32_t(Number(v["gap_ms"], place.At("gap_ms"), 0, 60000));
    return timing;
}

// ReadCommand spells these names out in its message, so a name added here belongs there too.
const std::map<std::string, FaultKind> kFaultKinds = {
    {"none", FaultKind::None},          {"no_reply", FaultKind::NoReply},
    {"short", FaultKind::Short},        {"wrong_echo", FaultKind::WrongEcho},
    {"wrong_end", FaultKind::WrongEnd}, {"extra", FaultKind::Extra},
    {"garbage", FaultKind::Garbage},    {"refuse", FaultKind::Refuse},
};

const std::map<std::string, uint8_t> kCommands = {
    {"eeprom_read", kCmdEepromRead}, {"value_write", kCmdValueWrite},
    {"value_read", kCmdValueRead},   {"stop", kCmdStop},
    {"stop88", kCmdStop88},          {"upload", kCmdUpload},
};

// FT_ListDevices has no entry, so a fault for it is refused as an unknown call.
const std::map<std::string, Call> kCalls = {
    {"FT_Open", Call::Open},
    {"FT_Close", Call::Close},
    {"FT_Read", Call::Read},
    {"FT_Write", Call::Write},
    {"FT_SetBaudRate", Call::SetBaudRate},
    {"FT_SetDataCharacteristics", Call::SetDataCharacteristics},
    {"FT_SetFlowControl", Call::SetFlowControl},
    {"FT_Purge", Call::Purge},
    {"FT_GetQueueStatus", Call::GetQueueStatus},
    {"FT_GetDeviceInfo", Call::GetDeviceInfo},
    {"FT_GetDriverVersion", Call::GetDriverVersion},
};

// EEPROM bytes the file sets explicitly, and by which entry, so that entries that
// disagree about a byte are refused instead of the later one winning.
class EepromClaims {
  public:
    // Replaces an earlier claim without comparing. ReadBoard therefore checks `type` against
    // `config` itself before it claims the type byte.
    void Claim(size_t address, uint8_t byte, const std::string& by) {
        value_[address] = byte;
        by_[address] = by;
    }
    // A raw `eeprom` entry: the same address twice is refused, and so is a byte that
    // differs from what another key set there.
    void ClaimRaw(size_t address, uint8_t byte, const std::string& by, const Place& place) {
        if (value_[address]) {
            const std::string where = "address " + std::to_string(address);
            // The prefix tells raw entries from `config`, `type` and `matrix`. Raw entries "8":
            // [0, 0] and "9": [0] clash at address 9 although the bytes agree, while a raw 88 at
            // address 10 may repeat a config type of 88.
            if (by_[address].rfind("eeprom.", 0) == 0)
                place.Fail(where + " is also given by " + by_[address]);
            if (*value_[address] != byte)
                place.Fail(where + " differs from " + by_[address] + " (" +
                           std::to_string(*value_[address]) + ")");
        }
        // From now on the raw entry owns the byte, so a second raw entry for it is caught by the
        // prefix test.
        Claim(address, byte, by);
    }

  private:
    // Empty where the file named no byte. The built-in configuration and matrix are not claimed,
    // so a raw entry may replace them.
    std::array<std::optional<uint8_t>, 256> value_;
    std::array<std::string, 256> by_;
};

void ReadValues(const json& v, const Place& place, const std::map<uint8_t, std::string>& versions,
                Board& board) {
    if (!v.is_object()) place.Fail("expected an object of number: value");
    // Two keys can name one number, as "4" and "0x04" do. The JSON reader compares keys as text
    // and lets both through, so duplicates are found here by number.
    std::map<uint8_t, std::string> seen;
    for (const auto& [key, value] : v.items()) {
        const Place p = place.At(key);
        const auto number = uint8_t(KeyNumber(key, p, 0, 255));
        const auto word = uint16_t(Number(value, p, 0, 0xFFFF));
        if (auto [it, added] = seen.emplace(number, "values." + Printable(key)); !added)
            p.Fail("value " + std::to_string(number) + " is also given by " + it->second);
        // Only versions the file itself gives are compared. With firmware 288, an entry "4": 287
        // is refused, while without a firmware key it replaces the default.
        if (auto it = versions.find(number); it != versions.end() && board.values[number] != word)
            p.Fail("differs from " + it->second + " (" + std::to_string(board.values[number]) +
                   ")");
        board.values[number] = word;
    }
}

void ReadCommand(const json& entry, const Place& p, uint8_t code, Board& board) {
    const bool stop = code == kCmdStop || code == kCmdStop88;
    CheckKeys(entry, p, {"fault", "count", "times", "first_byte_ms", "gap_ms", "reply"});
    if (entry.empty())
        p.Fail(stop ? "does nothing: give a fault, a timing or a reply"
                    : "does nothing: give a fault or a timing");
    if (entry.contains("fault")) {
        const Place fp = p.At("fault");
        const json& name = entry["fault"];
        if (!name.is_string() || !kFaultKinds.count(name.get_ref<const std::string&>()))
            fp.Fail("expected one of none, no_reply, short, wrong_echo, wrong_end, extra, "
                    "garbage, refuse");
        CommandFault f;
        f.kind = kFaultKinds.at(name.get_ref<const std::string&>());
        if (f.kind == FaultKind::Refuse && code != kCmdUpload)
            fp.Fail("\"refuse\" applies only to upload");
        // A fault without a count keeps 0: short then drops the whole reply, and extra or garbage
        // add nothing.
        if (entry.contains("count")) {
            if (f.kind != FaultKind::Short && f.kind != FaultKind::Extra &&
                f.kind != FaultKind::Garbage)
                p.At("count").Fail("only short, extra and garbage take a count");
            f.count = int(Number(entry["count"], p.At("count"), 0, 65536));
        }
        if (entry.contains("times"))
            f.times = int(Number(entry["times"], p.At("times"), 1, 1000000));
        board.faults[code] = f;
    } else {
        for (const char* key : {"count", "times"})
            if (entry.contains(key)) p.At(key).Fail("does nothing without \"fault\"");
    }
    // The command's entry replaces the general timing as a whole, so the missing half is copied
    // from it. With a general 5 and 2, a command with gap_ms 10 gets 5 and 10. This is why
    // ReadBoard reads `timing` before `commands`.
    if (entry.contains("first_byte_ms") || entry.contains("gap_ms"))
        board.command_timing[code] = ReadTiming(entry, p, board.timing);
    if (entry.contains("reply")) {
        // Answer looks up stop_replies only for the two stop codes, so for another command the
        // reply would have no effect. An empty array is allowed and makes the board stay silent.
        if (!stop) p.At("reply").Fail("only the stop commands take a fixed reply");
        board.stop_replies[code] = Bytes(entry["reply"], p.At("reply"), 0, kScenarioMaxArray);
    }
}

// The board type is settled first, then the matrix, the versions and the raw bytes. Raw entries
// come after the named ones because ClaimRaw compares with claims already made.
std::shared_ptr<Board> ReadBoard(const json& v, const Place& place) {
    CheckKeys(v, place,
              {"type", "config", "matrix", "firmware", "fpga", "values", "eeprom", "upload_status",
               "timing", "commands"});
    auto board = std::make_shared<Board>();
    EepromClaims claims;
    std::array<uint8_t, 8> config = {0, 0, 88, 0, 0, 0, 0, 1};
    if (v.contains("config")) {
        auto bytes = Bytes(v["config"], place.At("config"), 8, 8);
        std::copy(bytes.begin(), bytes.end(), config.begin());
        for (size_t i = 0; i < 8; ++i) claims.Claim(8 + i, config[i], "config");
    }
    if (v.contains("type")) {
        uint8_t type = uint8_t(Number(v["type"], place.At("type"), 0, 255));
        if (v.contains("config") && config[2] != type)
            place.At("type").Fail("differs from byte 2 of config (" + std::to_string(config[2]) +
                                  ")");
        config[2] = type;
        claims.Claim(8 + 2, type, "type");
    }
    board->SetConfig(config);
    board->SetMatrix(48, 48);
    if (v.contains("matrix")) {
        auto m = Bytes(v["matrix"], place.At("matrix"), 2, 2);
        board->SetMatrix(m[0], m[1]);
        // Has to be the address SetMatrix just used: 0 for type 88, else 28. Otherwise a raw entry
        // would be compared with the wrong bytes.
        const size_t at = Board::MatrixAddress(board->board_type);
        claims.Claim(at, m[0], "matrix");
        claims.Claim(at + 1, m[1], "matrix");
    }
    std::map<uint8_t, std::string> versions; // value numbers the file gives by name
    board->SetFirmware(
        uint16_t(Number(v.value("firmware", json(0x011F)), place.At("firmware"), 0, 0xFFFF)));
    if (v.contains("firmware")) versions[kValueFirmware] = "firmware";
    board->SetFpga(uint16_t(Number(v.value("fpga", json(0x0203)), place.At("fpga"), 0, 0xFFFF)));
    if (v.contains("fpga")) versions[kValueFpga] = "fpga";
    if (v.contains("eeprom")) {
        const Place ep = place.At("eeprom");
        if (!v["eeprom"].is_object()) ep.Fail("expected an object of address: bytes");
        for (const auto& [key, bytes] : v["eeprom"].items()) {
            const Place p = ep.At(key);
            const size_t address = KeyNumber(key, p, 0, 255);
            // The most bytes allowed shrinks with the address: at 250 it is 6, so the copy below
            // ends within the 256 bytes.
            auto data = Bytes(bytes, p, 1, 256 - address);
            for (size_t i = 0; i < data.size(); ++i)
                claims.ClaimRaw(address + i, data[i], "eeprom." + Printable(key), p);
            std::copy(data.begin(), data.end(),
                      board->eeprom.begin() + static_cast<std::ptrdiff_t>(address));
        }
    }
    board->upload_status =
        uint8_t(Number(v.value("upload_status", json(0)), place.At("upload_status"), 0, 255));
    if (v.contains("timing")) {
        const Place tp = place.At("timing");
        CheckKeys(v["timing"], tp, {"first_byte_ms", "gap_ms"});
        if (v["timing"].empty()) tp.Fail("does nothing: give first_byte_ms or gap_ms");
        board->timing = ReadTiming(v["timing"], tp, board->timing);
    }
    if (v.contains("commands")) {
        const Place cp = place.At("commands");
        if (!v["commands"].is_object()) cp.Fail("expected an object");
        for (const auto& [name, entry] : v["commands"].items()) {
            const Place p = cp.At(name);
            auto code = kCommands.find(name);
            if (code == kCommands.end())
                p.Fail(
                    "unknown command (eeprom_read, value_write, value_read, stop, stop88, upload)");
            ReadCommand(entry, p, code->second, *board);
        }
    }
    // Values given by number agree with the versions given by name.
    if (v.contains("values")) ReadValues(v["values"], place.At("values"), versions, *board);
    return board;
}

// A scripted failure of one call: `open`, or an entry of `faults`.
Fault ReadFault(const json& entry, const Place& p, Call call) {
    CheckKeys(entry, p, {"status", "raise", "count", "times", "skip"});
    const bool counts = call == Call::Read || call == Call::Write;
    Fault f;
    if (entry.contains("status"))
        f.status = uint32_t(Number(entry["status"], p.At("status"), 0, 0xFFFFFFFF));
    if (entry.contains("raise")) f.raise = Bool(entry["raise"], p.At("raise"));
    if (entry.contains("count")) {
        if (!counts) p.At("count").Fail("only FT_Read and FT_Write report a count");
        // A 64-bit field holds the full 32-bit range and still leaves -1 to mean that the count is
        // untouched.
        f.count = int64_t(Number(entry["count"], p.At("count"), 0, 0xFFFFFFFF));
    }
    if (entry.contains("times")) f.times = int(Number(entry["times"], p.At("times"), 1, 1000000));
    // skip may be 0, unlike times, where 0 would make a fault that never hits.
    if (entry.contains("skip")) f.skip = int(Number(entry["skip"], p.At("skip"), 0, 1000000));
    // A successful read reports what it read; a successful write may report a short count.
    const bool acts = f.status != 0 || f.raise || (call == Call::Write && f.count >= 0);
    // So {"count": 3} alone is accepted for FT_Write and refused for FT_Read.
    if (!acts)
        p.Fail(call == Call::Write ? "does nothing: give a status, \"raise\": true or a count"
                                   : "does nothing: give a status or \"raise\": true");
    return f;
}

// `index` is the converter's position in the list and supplies the defaults for its port and tty:
// the first one gets 1-1 and ttyUSB0.
std::shared_ptr<Converter> ReadConverter(const json& v, const Place& place, size_t index) {
    CheckKeys(v, place,
              {"type", "id", "description", "serial", "driver_version", "unplugged", "port",
               "in_use", "open", "faults", "board", "attach_ms", "remove_ms"});
    auto c = std::make_shared<Converter>();
    c->type = uint32_t(Number(v.value("type", json(9)), place.At("type"), 0, 0xFFFFFFFF));
    c->id = uint32_t(Number(v.value("id", json(0x04036015)), place.At("id"), 0, 0xFFFFFFFF));
    if (v.contains("description"))
        c->SetDescription(Text(v["description"], place.At("description"), 64));
    if (v.contains("serial")) c->SetSerial(Text(v["serial"], place.At("serial"), 16));
    if (v.contains("driver_version"))
        c->driver_version =
            uint32_t(Number(v["driver_version"], place.At("driver_version"), 0, 0xFFFFFFFF));
    if (v.contains("unplugged")) c->unplugged = Bool(v["unplugged"], place.At("unplugged"));
    // Plugged in and pulled out at these times on the simulator's clock.
    if (v.contains("attach_ms"))
        c->attach_ms = Number(v["attach_ms"], place.At("attach_ms"), 0, 0xFFFFFFFF);
    if (v.contains("remove_ms")) {
        c->remove_ms = Number(v["remove_ms"], place.At("remove_ms"), 1, 0xFFFFFFFF);
        // attach_ms has been read by now, or is 0. A time equal to it is refused too: the
        // converter would be pulled out at the moment it is plugged in.
        if (c->remove_ms <= c->attach_ms)
            place.At("remove_ms")
                .Fail("must come after attach_ms (" + std::to_string(c->attach_ms) + ")");
    }
    // Converters sit on the ports of one hub unless told otherwise.
    c->port = "1-" + std::to_string(index + 1);
    if (v.contains("port")) {
        c->port = Text(v["port"], place.At("port"), 32);
        if (!IsUsbPath(c->port)) place.At("port").Fail("expected a USB path such as \"1-3.2\"");
    }
    if (v.contains("in_use")) {
        // A program that has the converter's serial port open: {"pid": N, "program":
        // "minicom", "tty": "ttyUSB0"}.
        const Place up = place.At("in_use");
        CheckKeys(v["in_use"], up, {"pid", "program", "tty"});
        if (!v["in_use"].contains("pid")) up.Fail("missing \"pid\"");
        Converter::User user;
        // The upper limit fits a long of 32 bits, as on Windows.
        user.pid = long(Number(v["in_use"]["pid"], up.At("pid"), 1, 0x7FFFFFFF));
        if (v["in_use"].contains("program"))
            user.program = Text(v["in_use"]["program"], up.At("program"), 64);
        user.tty = "ttyUSB" + std::to_string(index);
        if (v["in_use"].contains("tty")) user.tty = Text(v["in_use"]["tty"], up.At("tty"), 32);
        c->in_use = user;
    }
    if (v.contains("open")) {
        // How opening fails: {"status": N} or {"raise": true}.
        const Place op = place.At("open");
        CheckKeys(v["open"], op, {"status", "raise", "times"});
        // A short form of a fault for FT_Open. skip is not among the keys, so it stays 0 and the
        // first opening already fails.
        Fault f;
        if (v["open"].contains("status"))
            f.status = uint32_t(Number(v["open"]["status"], op.At("status"), 1, 0xFFFFFFFF));
        if (v["open"].contains("raise")) f.raise = Bool(v["open"]["raise"], op.At("raise"));
        if (v["open"].contains("times"))
            f.times = int(Number(v["open"]["times"], op.At("times"), 1, 1000000));
        if (f.status == 0 && !f.raise) op.Fail("give a status or \"raise\": true");
        c->SetFault(Call::Open, f);
    }
    if (v.contains("faults")) {
        const Place fp = place.At("faults");
        if (!v["faults"].is_object()) fp.Fail("expected an object of call: fault");
        for (const auto& [name, entry] : v["faults"].items()) {
            const Place p = fp.At(name);
            auto call = kCalls.find(name);
            if (call == kCalls.end()) p.Fail("unknown call");
            // Both would write the same entry of the fault table, and the later one would silently
            // win.
            if (call->second == Call::Open && v.contains("open"))
                p.Fail("conflicts with \"open\" (give one of them)");
            c->SetFault(call->second, ReadFault(entry, p, call->second));
        }
    }
    // A null board means the same as none: the converter is left without a peer.
    if (v.contains("board") && !v["board"].is_null()) {
        c->peer = ReadBoard(v["board"], place.At("board"));
    }
    return c;
}

// An empty list is accepted and gives no converters. The reader has already limited their number,
// since `converters` is the array with a limit of its own.
Converters ReadDocument(const json& doc, const Place& top) {
    CheckKeys(doc, top, {"converters"});
    if (!doc.contains("converters")) top.Fail("missing \"converters\"");
    const Place list = top.At("converters");
    if (!doc["converters"].is_array()) list.Fail("expected an array");
    Converters out;
    for (size_t i = 0; i < doc["converters"].size(); ++i)
        out.push_back(ReadConverter(doc["converters"][i], list.At(i), i));
    return out;
}

// The text says 16 MiB in words, so it has to follow a change of kScenarioMaxBytes. Shared by the
// check on the file and the one on the text.
ScenarioError FileTooLarge(const std::string& file) {
    return ScenarioError(file + ": larger than 16 MiB (" + std::to_string(kScenarioMaxBytes) +
                         " bytes)");
}

} // namespace

Converters DefaultScenario() {
    auto c = std::make_shared<Converter>();
    c->type = 9;
    c->id = 0x04036015;
    c->SetDescription("R62 FT-X USB");
    c->SetSerial("R62SIM01");
    c->port = "1-1";
    c->peer = MakeR62Board(0x011F, 0x0203);
    return {c};
}

// On failure `error` is set and `out` keeps what it had, because ReadDocument finishes the whole
// list before the assignment.
bool ParseScenario(const std::string& text, const std::string& name, Converters& out,
                   std::string& error) {
    const std::string file = Printable(name);
    if (text.size() > kScenarioMaxBytes) {
        error = FileTooLarge(file).what();
        return false;
    }
    // The parser would take a zero byte for the end of the text and ignore the rest.
    if (const size_t zero = text.find('\0'); zero != std::string::npos) {
        const auto [line, column] = LineColumn(text, zero);
        error = file + ":" + std::to_string(line) + ":" + std::to_string(column) +
                ": zero byte (a scenario file is text)";
        return false;
    }
    // Refused text is the common case: the parser's refusal comes back without a throw.
    const JsonLimits limits{kScenarioMaxDepth, kScenarioMaxKeys, kScenarioMaxValues,
                            kScenarioMaxArray, "converters",     kScenarioMaxConverters};
    // Refusals come by two routes: the bounded reader returns false with `error` filled in, and
    // the readers of the document throw.
    try {
        json doc;
        if (!ReadBoundedJson(text, file, limits, doc, error)) return false;
        out = ReadDocument(doc, Place{file, ""});
        return true;
    } catch (const ScenarioError& e) {
        // This message already names the file and the place, so it passes unchanged; the handlers
        // below put the file name in front.
        error = e.what();
    } catch (const std::bad_alloc&) {
        error = file + ": out of memory";
    } catch (const json::exception& e) {
        // Every value is checked before it is used; this is the last line of defence.
        error = file + ": " + Printable(ParserMessage(e), 256);
    } catch (const std::exception& e) {
        error = file + ": " + Printable(e.what(), 256);
    }
    return false;
}

Converters ParseScenario(const std::string& text, const std::string& name) {
    Converters out;
    std::string error;
    if (!ParseScenario(text, name, out, error)) throw ScenarioError(error);
    return out;
}

Converters LoadScenarioFile(const std::string& path) {
    const std::string file = Printable(path);
    if (path.empty()) throw ScenarioError("scenario file name is empty");
    // Only a regular file of at most kScenarioMaxBytes; a device or FIFO is never opened.
    platform::FileText read = platform::ReadRegularFile(path, {kScenarioMaxBytes});
    switch (read.status) {
    case platform::FileStatus::Ok:
        break;
    case platform::FileStatus::CannotOpen:
        throw ScenarioError(file + ": cannot be opened: " + read.reason);
    case platform::FileStatus::IsDirectory:
        throw ScenarioError(file + ": is a directory");
    case platform::FileStatus::NotRegular:
        throw ScenarioError(file + ": not a regular file");
    case platform::FileStatus::TooLarge:
        throw FileTooLarge(file);
    case platform::FileStatus::CannotRead:
        throw ScenarioError(file + ": cannot be read: " + read.reason);
    }
    // The raw path goes on, not `file`: ParseScenario makes the name printable itself, and doing
    // it twice could change it again.
    return ParseScenario(read.text, path);
}

} // namespace sim
