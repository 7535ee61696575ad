/*
 * Formats a Result as the lines the run prints or records. ResultJson and AttemptJson both begin
 * with Common, so the two lines of a run carry the same leading keys in the same order and can be
 * matched by run_id. ConverterJson and BoardJson fill the nested objects, and the small text
 * functions word the numbers inside them. A value that was not read stays in the object as null,
 * so a reader finds the same keys whatever happened. JsonLine then makes text of the object; no
 * function here writes to a stream or keeps state between calls.
 */
#include "app/result.h"

#include "app/program.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace app {

// The switch has no default, so a compiler that checks enum switches can point at an outcome added
// without a keyword. Failed leaves the switch and shares the last return with a value outside the
// enum.
const char* OutcomeKeyword(Outcome outcome) {
    switch (outcome) {
    case Outcome::Listed:
        return "listed";
    case Outcome::Identified:
        return "identified";
    case Outcome::UploadMode:
        return "upload_mode";
    case Outcome::NoConverter:
        return "no_converter";
    case Outcome::NoBoard:
        return "no_board";
    case Outcome::ConverterHeld:
        return "converter_held";
    case Outcome::SerialNotFound:
        return "serial_not_found";
    case Outcome::SerialAmbiguous:
        return "serial_ambiguous";
    case Outcome::SerialDuplicated:
        return "serial_duplicated";
    case Outcome::PortNotFound:
        return "port_not_found";
    case Outcome::NotCompatible:
        return "not_compatible";
    case Outcome::RequestNotSent:
        return "request_not_sent";
    case Outcome::NoAnswer:
        return "no_answer";
    case Outcome::BadAnswer:
        return "bad_answer";
    case Outcome::Interrupted:
        return "interrupted";
    case Outcome::UsageError:
        return "usage_error";
    case Outcome::ScenarioError:
        return "scenario_error";
    case Outcome::LibraryMissing:
        return "library_missing";
    case Outcome::RecordError:
        return "record_error";
    case Outcome::WriteError:
        return "write_error";
    case Outcome::Failed:
        break;
    }
    return "failed";
}

std::string DeviceTypeName(uint32_t type) {
    // The position is the device type number, so the order must not change: 5 gives FT232R and 9
    // gives FT-X. Number 3 is "unknown" in the table itself, and 10 or more gets the same word
    // from the bounds check.
    static const char* const names[] = {"FT232BM", "FT232AM", "FT100AX", "unknown", "FT2232C",
                                        "FT232R",  "FT2232H", "FT4232H", "FT232H",  "FT-X"};
    return type < std::size(names) ? names[type] : "unknown";
}

std::string DriverVersionText(uint32_t version) {
    char text[32];
    // The digits are hexadecimal because each byte holds its two decimal digits as they are read.
    // %02X keeps a leading zero: 0x00030115 gives "3.01.15".
    std::snprintf(text, sizeof text, "%X.%02X.%02X", unsigned(version >> 16),
                  unsigned((version >> 8) & 0xFF), unsigned(version & 0xFF));
    return text;
}

std::string FirmwareText(int32_t word) {
    // As the memo shows it (major * 100 + minor, two decimals), with a point.
    const int number = (word >> 8) * 100 + (word & 0xFF);
    char text[32];
    // 0x011F is major 1 and minor 31, so number is 131 and the text "1.31". The minor is padded:
    // 0x0105 gives "1.05". A minor of 100 or more carries into the major, as 0x0164 gives 200 and
    // "2.00".
    std::snprintf(text, sizeof text, "%d.%02d", number / 100, number % 100);
    return text;
}

std::string FpgaText(int32_t word) {
    char text[32];
    // Unlike FirmwareText, the minor is neither padded nor carried: 0x010A gives "1.10" and 0x0101
    // gives "1.1".
    std::snprintf(text, sizeof text, "%d.%d", int(word >> 8), int(word & 0xFF));
    return text;
}

std::string Rfc3339Utc(int64_t unix_ms) {
    const std::time_t seconds = std::time_t(unix_ms / 1000);
    std::tm utc{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order. Both fill the local struct, so
    // calls on several threads do not share a buffer as they would with gmtime.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    // Room for seven ints at full width with their separators, so even absurd field values are not
    // cut off.
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. 1500 ms gives
    // "1970-01-01T00:00:01.500Z".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  int(unix_ms % 1000));
    return text;
}

std::string NewRunId() {
    std::random_device device;
    // The standard lets random_device produce the same sequence on each run; the clock is mixed in
    // so that the seed would still differ then.
    std::mt19937_64 mix((uint64_t(device()) << 32) ^ device() ^
                        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    char text[33];
    // Zero padding keeps each half at 16 digits, so the id has 32 whatever the numbers are; the
    // 33rd char is the terminator.
    std::snprintf(text, sizeof text, "%016llx%016llx", (unsigned long long)mix(),
                  (unsigned long long)mix());
    return text;
}

namespace {

using json = nlohmann::ordered_json;

// Tests presence, not value: a 0 or an empty text that was read stays 0 or "", and null means that
// it was not read.
template <class T> json OrNull(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json ConverterJson(const std::optional<ConverterResult>& c) {
    if (!c) return nullptr;
    json out;
    out["index"] = OrNull(c->index);
    out["device_type"] = OrNull(c->device_type);
    out["device_type_name"] =
        c->device_type ? json(DeviceTypeName(*c->device_type)) : json(nullptr);
    // The id is split into plain numbers: 0x04036001 gives vendor 1027 and product 24577.
    out["vendor_id"] = c->device_id ? json(*c->device_id >> 16) : json(nullptr);
    out["product_id"] = c->device_id ? json(*c->device_id & 0xFFFF) : json(nullptr);
    out["description"] = OrNull(c->description);
    out["serial"] = OrNull(c->serial);
    out["usb_port"] = OrNull(c->usb_port);
    out["driver_version"] = OrNull(c->driver_version);
    out["driver_version_text"] =
        c->driver_version ? json(DriverVersionText(*c->driver_version)) : json(nullptr);
    return out;
}

json BoardJson(const std::optional<BoardResult>& b) {
    if (!b) return nullptr;
    json out;
    out["firmware"] = b->firmware ? json(FirmwareText(*b->firmware)) : json(nullptr);
    out["firmware_word"] = OrNull(b->firmware);
    out["fpga"] = b->fpga ? json(FpgaText(*b->fpga)) : json(nullptr);
    out["fpga_word"] = OrNull(b->fpga);
    out["board_type"] = OrNull(b->board_type);
    // Needs both dimensions: 64 and 32 give "64x32". With one missing this is null, while the one
    // that was read still appears under its own key below.
    out["matrix_size"] =
        b->matrix_dim1 && b->matrix_dim2
            ? json(std::to_string(*b->matrix_dim1) + "x" + std::to_string(*b->matrix_dim2))
            : json(nullptr);
    out["matrix_dim1"] = OrNull(b->matrix_dim1);
    out["matrix_dim2"] = OrNull(b->matrix_dim2);
    return out;
}

json Common(const char* type, const Result& r) {
    // ordered_json keeps keys in the order they are first assigned, so the order of these
    // statements is the order in the printed line.
    json out;
    out["type"] = type;
    out["schema"] = kResultSchema;
    out["run_id"] = r.run_id;
    out["tool"] = {{"name", kAppName}, {"version", kVersion}};
    out["station"] = r.station;
    out["backend"] = r.backend.empty() ? json(nullptr) : json(r.backend);
    out["mode"] = r.mode.empty() ? json(nullptr) : json(r.mode);
    out["start"] = Rfc3339Utc(r.start_unix_ms);
    out["converter"] = ConverterJson(r.converter);
    out["board"] = BoardJson(r.board);
    return out;
}

} // namespace

json ResultJson(const Result& r) {
    json out = Common("result", r);
    out["duration_ms"] = r.duration_ms;
    out["converter_count"] = OrNull(r.converter_count);
    out["outcome"] = OutcomeKeyword(r.outcome);
    // A phase noted in a run that ended some other way is left out, so a non-null phase goes with
    // the interrupted outcome.
    out["phase"] = r.outcome == Outcome::Interrupted ? json(r.phase) : json(nullptr);
    out["exit_code"] = r.exit_code;
    out["message"] = r.message.empty() ? json(nullptr) : json(r.message);
    out["failed_call"] = r.failed_call ? json{{"call", r.failed_call->call},
                                              {"status", r.failed_call->status},
                                              {"text", r.failed_call->text}}
                                       : json(nullptr);
    out["holder"] = r.holder.empty() ? json(nullptr) : json(r.holder);
    if (r.hand_off) {
        // A hand-off may come without a converter; the empty stand-by then gives a null serial and
        // usb_port instead of reading an empty optional.
        const ConverterResult c = r.converter.value_or(ConverterResult{});
        out["hand_off"] = {{"serial", OrNull(c.serial)},
                           {"usb_port", OrNull(c.usb_port)},
                           {"serial_port", OrNull(r.hand_off->serial_port)},
                           {"com_port", OrNull(r.hand_off->com_port)}};
    } else {
        out["hand_off"] = nullptr;
    }
    return out;
}

// Holds just the shared part, because the outcome, duration and exit code are not known before the
// upload request.
json AttemptJson(const Result& r) {
    return Common("attempt", r);
}

std::string JsonLine(const json& value) {
    // An indent of -1 keeps the value on one line, and line feeds inside texts are escaped, so one
    // value is one line. With the replace handler, a serial number or description that is not
    // UTF-8 does not make dump throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace app
