// The result of one run: what --json prints last, what each line of the record holds.
// Written in this one place; docs/result.schema.json describes it and docs/results.md
// documents each field and outcome. A field or outcome, once there, keeps its meaning.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace app {

// The version of the result's layout; raised when a field is added.
constexpr int kResultSchema = 1;

// How a run ended. Each has its keyword (OutcomeKeyword); the exit code stays as documented.
enum class Outcome {
    Listed,           // --list: converters listed (0)
    Identified,       // --init: board identified (0)
    UploadMode,       // --boot: the board is in its upload mode (0)
    NoConverter,      // no converter at all (2)
    NoBoard,          // converters, but no board answered (2)
    ConverterHeld,    // the converter is held by another program: `holder` (2, 3)
    SerialNotFound,   // --serial: no such converter (2)
    SerialAmbiguous,  // --serial: a shortened serial number fits several converters (2)
    SerialDuplicated, // --serial: several converters have this serial number (2)
    PortNotFound,     // --port: no converter on that port (2)
    NotCompatible,    // a board answered the scan but could not be opened or identified (3)
    RequestNotSent,   // the upload request was not sent: safe to retry (4)
    NoAnswer,         // no answer to the upload request: the board may be in upload mode (4)
    BadAnswer,        // the board refused, or answered something else (4)
    Interrupted,      // a signal ended the run: `phase` says when (128 + signal)
    UsageError,       // the command line (1)
    ScenarioError,    // the scenario file (1)
    LibraryMissing,   // the converter library is not available (1)
    RecordError,      // the record cannot be opened or written at the start (1)
    WriteError,       // a write to stdout or to the record failed (1)
    Failed,           // an unexpected failure (1)
};

const char* OutcomeKeyword(Outcome outcome);

// What the converter reported; what was not read is left empty (null in JSON).
struct ConverterResult {
    std::optional<uint32_t> index; // in the whole list, as --list numbers them
    std::optional<uint32_t> device_type;
    std::optional<uint32_t> device_id; // vendor id in the high 16 bits
    std::optional<std::string> description;
    std::optional<std::string> serial;
    std::optional<std::string> usb_port;
    std::optional<uint32_t> driver_version;
};

// What the identification read; empty when it was not read.
struct BoardResult {
    std::optional<int32_t> firmware; // word, major in the high byte
    std::optional<int32_t> fpga;     // likewise
    std::optional<int32_t> board_type;
    // The matrix's size as the board's EEPROM gives it: first by second.
    std::optional<int32_t> matrix_dim1;
    std::optional<int32_t> matrix_dim2;
};

// A converter call that failed, as its error box showed it.
struct CallFailure {
    std::string call;
    uint32_t status = 0;
    std::string text;
};

// Where the upload tool finds the board once it is in upload mode.
struct HandOff {
    std::optional<std::string> serial_port; // Linux: /dev/ttyUSB*, when it came back
    std::optional<int> com_port;            // Windows: the COM port's number
};

struct Result {
    std::string run_id;
    std::string station;
    std::string backend;
    std::string mode; // "list", "init", "boot", or "" before the options were read
    int64_t start_unix_ms = 0;
    int64_t duration_ms = 0;
    std::optional<ConverterResult> converter;
    std::optional<BoardResult> board;
    std::optional<uint32_t> converter_count; // --list
    Outcome outcome = Outcome::Failed;
    std::string phase; // Interrupted: "scanning", "opening", "uploading", "closing", "idle"
    int exit_code = 1;
    std::string message; // the last "r62-update: ..." line said on stderr, without the name
    std::optional<CallFailure> failed_call;
    std::string holder; // ConverterHeld: who holds it
    std::optional<HandOff> hand_off;
};

// "FT-X", "FT232H", ... for a device type number; "unknown" beyond the table.
std::string DeviceTypeName(uint32_t type);
// The driver version word as FTDI writes it: 0x00021228 is "2.12.28".
std::string DriverVersionText(uint32_t version);
// A version word (major in the high byte, minor in the low) as "1.31": always a point.
std::string FirmwareText(int32_t word);
// The FPGA's, as the trace shows it: "2.3".
std::string FpgaText(int32_t word);
// UTC, RFC 3339 with milliseconds: "2026-12-18T06:15:02.123Z".
std::string Rfc3339Utc(int64_t unix_ms);
// 32 hexadecimal digits, random.
std::string NewRunId();

// The result object ("type": "result"), and the record's attempt line ("type": "attempt":
// run id, station, converter, board, written before the upload request is sent).
nlohmann::ordered_json ResultJson(const Result& result);
nlohmann::ordered_json AttemptJson(const Result& result);
// One line of JSON Lines, UTF-8 (bytes that are not are replaced), ending in a line feed.
std::string JsonLine(const nlohmann::ordered_json& value);

} // namespace app
