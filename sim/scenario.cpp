#include "sim/scenario.h"

#include "sim/board.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace sim {

namespace {

using nlohmann::json;

// Where a value stands in the file, as a path: converters[0].board.matrix[1].
struct Place {
    const std::string& file;
    std::string path;

    Place At(const std::string& key) const { return {file, path.empty() ? key : path + "." + key}; }
    Place At(size_t index) const { return {file, path + "[" + std::to_string(index) + "]"}; }

    [[noreturn]] void Fail(const std::string& what) const {
        throw ScenarioError(file + ": " + (path.empty() ? "top level" : path) + ": " + what);
    }
};

void CheckKeys(const json& object, const Place& place, const std::set<std::string>& allowed) {
    if (!object.is_object()) place.Fail("expected an object");
    for (const auto& [key, value] : object.items())
        if (!allowed.count(key)) place.At(key).Fail("unknown key");
}

// An unsigned number given as a JSON number or as a "0x..." text.
uint64_t Number(const json& v, const Place& place, uint64_t min, uint64_t max) {
    uint64_t n = 0;
    if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0 && !v.is_number_unsigned()) place.Fail("must not be negative");
        n = v.get<uint64_t>();
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        size_t used = 0;
        try {
            n = std::stoull(s, &used, 0);
        } catch (...) {
            used = 0;
        }
        if (used == 0 || used != s.size() || s[0] == '-')
            place.Fail("\"" + s + "\" is not a number");
    } else {
        place.Fail("expected a number");
    }
    if (n < min || n > max)
        place.Fail(std::to_string(n) + " is out of range " + std::to_string(min) + ".." +
                   std::to_string(max));
    return n;
}

bool Bool(const json& v, const Place& place) {
    if (!v.is_boolean()) place.Fail("expected true or false");
    return v.get<bool>();
}

std::string Text(const json& v, const Place& place, size_t max_bytes) {
    if (!v.is_string()) place.Fail("expected a text");
    const std::string& s = v.get_ref<const std::string&>();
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
    for (size_t i = 0; i < v.size(); ++i) out.push_back(uint8_t(Number(v[i], place.At(i), 0, 255)));
    return out;
}

Timing ReadTiming(const json& v, const Place& place, Timing timing) {
    if (v.contains("first_byte_ms"))
        timing.first_byte_ms =
            uint32_t(Number(v["first_byte_ms"], place.At("first_byte_ms"), 0, 60000));
    if (v.contains("gap_ms"))
        timing.gap_ms = uint32_t(Number(v["gap_ms"], place.At("gap_ms"), 0, 60000));
    return timing;
}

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

void ReadValues(const json& v, const Place& place, Board& board) {
    if (!v.is_object()) place.Fail("expected an object of number: value");
    for (const auto& [key, value] : v.items()) {
        uint64_t number = Number(json(key), place.At(key), 0, 255);
        board.values[uint8_t(number)] = uint16_t(Number(value, place.At(key), 0, 0xFFFF));
    }
}

std::shared_ptr<Board> ReadBoard(const json& v, const Place& place) {
    CheckKeys(v, place,
              {"type", "config", "matrix", "firmware", "fpga", "values", "eeprom", "upload_status",
               "timing", "commands"});
    auto board = std::make_shared<Board>();
    std::array<uint8_t, 8> config = {0, 0, 88, 0, 0, 0, 0, 1};
    if (v.contains("config")) {
        auto bytes = Bytes(v["config"], place.At("config"), 8, 8);
        std::copy(bytes.begin(), bytes.end(), config.begin());
    }
    if (v.contains("type")) {
        uint8_t type = uint8_t(Number(v["type"], place.At("type"), 0, 255));
        if (v.contains("config") && config[2] != type)
            place.At("type").Fail("differs from byte 2 of config (" + std::to_string(config[2]) +
                                  ")");
        config[2] = type;
    }
    board->SetConfig(config);
    board->SetMatrix(48, 48);
    if (v.contains("matrix")) {
        auto m = Bytes(v["matrix"], place.At("matrix"), 2, 2);
        board->SetMatrix(m[0], m[1]);
    }
    board->SetFirmware(
        uint16_t(Number(v.value("firmware", json(0x011F)), place.At("firmware"), 0, 0xFFFF)));
    board->SetFpga(uint16_t(Number(v.value("fpga", json(0x0203)), place.At("fpga"), 0, 0xFFFF)));
    if (v.contains("eeprom")) {
        const Place ep = place.At("eeprom");
        if (!v["eeprom"].is_object()) ep.Fail("expected an object of address: bytes");
        for (const auto& [key, bytes] : v["eeprom"].items()) {
            uint64_t address = Number(json(key), ep.At(key), 0, 255);
            auto data = Bytes(bytes, ep.At(key), 1, 256 - address);
            std::copy(data.begin(), data.end(),
                      board->eeprom.begin() + static_cast<std::ptrdiff_t>(address));
        }
    }
    board->upload_status =
        uint8_t(Number(v.value("upload_status", json(0)), place.At("upload_status"), 0, 255));
    if (v.contains("timing")) {
        CheckKeys(v["timing"], place.At("timing"), {"first_byte_ms", "gap_ms"});
        board->timing = ReadTiming(v["timing"], place.At("timing"), board->timing);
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
            CheckKeys(entry, p, {"fault", "count", "times", "first_byte_ms", "gap_ms", "reply"});
            if (entry.contains("fault")) {
                const Place fp = p.At("fault");
                if (!entry["fault"].is_string() ||
                    !kFaultKinds.count(entry["fault"].get<std::string>()))
                    fp.Fail("expected one of none, no_reply, short, wrong_echo, wrong_end, extra, "
                            "garbage, refuse");
                CommandFault f;
                f.kind = kFaultKinds.at(entry["fault"].get<std::string>());
                f.count = int(Number(entry.value("count", json(0)), p.At("count"), 0, 65536));
                f.times = entry.contains("times")
                              ? int(Number(entry["times"], p.At("times"), 0, 1000000))
                              : -1;
                board->faults[code->second] = f;
            }
            if (entry.contains("first_byte_ms") || entry.contains("gap_ms"))
                board->command_timing[code->second] = ReadTiming(entry, p, board->timing);
            if (entry.contains("reply")) {
                if (code->second != kCmdStop && code->second != kCmdStop88)
                    p.At("reply").Fail("only the stop commands take a fixed reply");
                board->stop_replies[code->second] = Bytes(entry["reply"], p.At("reply"), 0, 65536);
            }
        }
    }
    // After the versions, so that a value number given here wins.
    if (v.contains("values")) ReadValues(v["values"], place.At("values"), *board);
    return board;
}

std::shared_ptr<Converter> ReadConverter(const json& v, const Place& place, size_t index) {
    CheckKeys(v, place,
              {"type", "id", "description", "serial", "driver_version", "unplugged", "port",
               "in_use", "open", "faults", "board"});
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
        Fault f;
        if (v["open"].contains("status"))
            f.status = uint32_t(Number(v["open"]["status"], op.At("status"), 1, 0xFFFFFFFF));
        if (v["open"].contains("raise")) f.raise = Bool(v["open"]["raise"], op.At("raise"));
        if (v["open"].contains("times"))
            f.times = int(Number(v["open"]["times"], op.At("times"), 0, 1000000));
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
            CheckKeys(entry, p, {"status", "raise", "count", "times", "skip"});
            Fault f;
            if (entry.contains("status"))
                f.status = uint32_t(Number(entry["status"], p.At("status"), 0, 0xFFFFFFFF));
            if (entry.contains("raise")) f.raise = Bool(entry["raise"], p.At("raise"));
            if (entry.contains("count"))
                f.count = int64_t(Number(entry["count"], p.At("count"), 0, 0xFFFFFFFF));
            if (entry.contains("times"))
                f.times = int(Number(entry["times"], p.At("times"), 0, 1000000));
            if (entry.contains("skip"))
                f.skip = int(Number(entry["skip"], p.At("skip"), 0, 1000000));
            c->SetFault(call->second, f);
        }
    }
    if (v.contains("board") && !v["board"].is_null()) {
        c->peer = ReadBoard(v["board"], place.At("board"));
    }
    return c;
}

// Line and column of a byte offset, both from 1.
std::pair<size_t, size_t> LineColumn(const std::string& text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// The parser's own explanation, without its id and position prefix.
std::string ParserMessage(const json::exception& e) {
    std::string what = e.what();
    if (auto at = what.find("] "); what.rfind("[json.exception", 0) == 0 && at != std::string::npos)
        what = what.substr(at + 2);
    if (what.rfind("parse error", 0) == 0)
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    return what;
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

Converters ParseScenario(const std::string& text, const std::string& name) {
    json doc;
    try {
        doc = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        auto [line, column] = LineColumn(text, e.byte > 0 ? e.byte - 1 : 0);
        throw ScenarioError(name + ":" + std::to_string(line) + ":" + std::to_string(column) +
                            ": " + ParserMessage(e));
    } catch (const json::exception& e) {
        // Such as a number too large for any type.
        throw ScenarioError(name + ": " + ParserMessage(e));
    }
    const Place top{name, ""};
    CheckKeys(doc, top, {"converters"});
    if (!doc.contains("converters")) top.Fail("missing \"converters\"");
    const Place list = top.At("converters");
    if (!doc["converters"].is_array()) list.Fail("expected an array");
    Converters out;
    try {
        for (size_t i = 0; i < doc["converters"].size(); ++i)
            out.push_back(ReadConverter(doc["converters"][i], list.At(i), i));
    } catch (const json::exception& e) {
        // Every value is checked before it is used; this is the last line of defence.
        throw ScenarioError(name + ": " + ParserMessage(e));
    }
    return out;
}

Converters LoadScenarioFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ScenarioError(path + ": cannot be read");
    return ParseScenario(text.str(), path);
}

} // namespace sim
