/*
 * Keeps the one result of a run and writes it out as JSON lines, to a record file and, in JSON
 * mode, to stdout. The setters and UpdateResult change the shared result under a mutex as the run
 * goes on; WriteAttempt records the attempt beforehand, and FinishReport writes the final result.
 * InterruptReport is the other way to end, taken from the signal's thread, and the finished flag
 * keeps it from adding a result once FinishReport has set it. StartReport comes first, since
 * durations count from the time it stores.
 */
#include "app/report.h"

#include "app/program.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "platform/append_file.h"
#include "platform/text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace app {

namespace {

struct Report {
    // Guards the state; never held across a write, so that a signal's thread that takes
    // it never waits on a write that hangs.
    std::mutex mutex;
    Result result;
    bool json = false;
    bool finished = false;
    std::chrono::steady_clock::time_point start;
    std::string record_path;
    platform::AppendFile record;
};

Report& TheReport() {
    static Report* report = new Report; // never destroyed: a signal's thread may use it late
    return *report;
}

using Lock = std::unique_lock<std::mutex>;

// Wall-clock time for the start stamp; durations use the steady clock, which a change of the
// system time does not disturb.
int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const char* PhaseKeyword(Phase phase) {
    switch (phase) {
    case Phase::Scanning:
        return "scanning";
    case Phase::Opening:
        return "opening";
    case Phase::Uploading:
        return "uploading";
    case Phase::Closing:
        return "closing";
    case Phase::Waiting:
        return "waiting";
    case Phase::HandingOff:
        return "handing_off";
    case Phase::Idle:
        break;
    }
    return "idle";
}

// What the outcome leaves the board in, for the line that says a write failed at the end.
std::string BoardState(const Result& r) {
    switch (r.outcome) {
    case Outcome::UploadMode:
        return "the board is in its upload mode";
    case Outcome::NoAnswer:
        return "the board may already be in upload mode";
    case Outcome::RequestNotSent:
    case Outcome::BadAnswer:
        return "the board is not in upload mode";
    case Outcome::Identified:
        return "the board was identified and not switched";
    default:
        return "no board was switched";
    }
}

void WriteStdout(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed line by line, so a reader on a pipe sees each event at once and a failure's reason
    // is kept for the end of the run.
    FlushStdout();
}

} // namespace

// Call before SetStation: the host's name stored here would overwrite a station set earlier.
void StartReport() {
    Report& r = TheReport();
    Lock lock(r.mutex);
    r.start = std::chrono::steady_clock::now();
    r.result.start_unix_ms = UnixMs();
    r.result.run_id = NewRunId();
    r.result.station = platform::HostName();
}

void SetJsonMode(bool on) {
    Report& r = TheReport();
    Lock lock(r.mutex);
    r.json = on;
}

bool JsonMode() {
    Report& r = TheReport();
    Lock lock(r.mutex);
    return r.json;
}

void SetStation(const std::string& station) {
    UpdateResult([&](Result& result) { result.station = station; });
}

void SetMode(const std::string& mode) {
    UpdateResult([&](Result& result) { result.mode = mode; });
}

void SetBackendName(const std::string& name) {
    UpdateResult([&](Result& result) { result.backend = name; });
}

std::string OpenRecord(const std::string& path) {
    Report& r = TheReport();
    Lock lock(r.mutex);
    r.record_path = path;
    return r.record.Open(path);
}

bool RecordOpen() {
    Report& r = TheReport();
    Lock lock(r.mutex);
    return r.record.IsOpen();
}

// `change` runs with the mutex held, and the mutex is not recursive: it must not call Fail,
// NoteMessage or anything else here that locks.
void UpdateResult(const std::function<void(Result&)>& change) {
    Report& r = TheReport();
    Lock lock(r.mutex);
    change(r.result);
}

Result CurrentResult() {
    Report& r = TheReport();
    Lock lock(r.mutex);
    return r.result;
}

void NoteMessage(const std::string& text) {
    UpdateResult([&](Result& result) { result.message = platform::EscapeControls(text); });
}

void EmitEvent(const nlohmann::ordered_json& event) {
    // JsonMode has released the mutex by the time the line is written.
    if (JsonMode()) WriteStdout(JsonLine(event));
}

void EmitBox(const char* kind, const std::string& text) {
    EmitEvent({{"type", "box"}, {"kind", kind}, {"text", text}});
}

// Returns true when the line is in the record or no record is open. On false the failure is
// already reported and stored in the result, and the caller must not send the upload request.
bool WriteAttempt() {
    Report& r = TheReport();
    Lock lock(r.mutex);
    if (!r.record.IsOpen()) return true;
    const std::string line = JsonLine(AttemptJson(r.result));
    lock.unlock();
    // The file's own lock keeps the line whole; each line is one write.
    const std::string why = r.record.Append(line);
    if (why.empty()) return true;
    lock.lock();
    const std::string text = "record " + platform::Printable(r.record_path) +
                             ": cannot be written: " + why +
                             "; the upload request was not sent: the board is not in upload mode";
    r.result.outcome = Outcome::WriteError;
    r.result.message = platform::EscapeControls(text);
    // Fail locks the mutex again through NoteMessage, so it has to be released first.
    lock.unlock();
    Fail(text);
    return false;
}

// The order matters: stdout's earlier events are flushed first, then the record is written, then
// the result goes to stdout, so each step can still report a failure of the one before. A run that
// comes in with code 0 and cannot append to its record leaves with 1, and its JSON line says so
// too.
int FinishReport(int code) {
    Report& r = TheReport();
    Lock lock(r.mutex);
    Result& result = r.result;
    result.exit_code = code;
    result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - r.start)
                             .count();
    const bool json = r.json;
    lock.unlock();
    // The events said so far must have gone through for the result to say the run went well.
    if (json && !FlushStdout()) {
        lock.lock();
        result.outcome = Outcome::WriteError;
        result.exit_code = code = kExitSetup;
        lock.unlock();
    }
    if (r.record.IsOpen()) {
        lock.lock();
        const std::string line = JsonLine(ResultJson(result));
        lock.unlock();
        // Appending happens on a line built beforehand, with the mutex free, so an interrupt can
        // still get at the result while the file blocks.
        if (const std::string why = r.record.Append(line); !why.empty()) {
            lock.lock();
            const std::string text = "record " + platform::Printable(r.record_path) +
                                     ": cannot be written: " + why + "; " + BoardState(result);
            // BoardState has to read the outcome before this line replaces it; the message would
            // otherwise lose what happened to the board.
            result.outcome = Outcome::WriteError;
            result.exit_code = code = kExitSetup;
            result.message = platform::EscapeControls(text);
            lock.unlock();
            Fail(text);
        }
    }
    lock.lock();
    // From here a signal adds nothing: the record has the result (a signal that came
    // before may have given it one too: better twice than never).
    r.finished = true;
    lock.unlock();
    if (json) {
        lock.lock();
        // Built anew instead of reusing the record's line, because a failed append has changed the
        // outcome, code and message since.
        const std::string line = JsonLine(ResultJson(result));
        lock.unlock();
        WriteStdout(line);
    }
    return code;
}

// Returns the line the caller is to write to stdout, empty without JSON mode or when the result is
// already out. SIGTERM (15) during an upload gives exit code 143 and the phase "uploading".
std::string InterruptReport(int signal, const std::string& message) {
    Report& r = TheReport();
    Lock lock(r.mutex);
    if (r.finished) return {};
    r.finished = true;
    // Works on a copy, so the interrupted outcome does not leak into the result that the stopped
    // thread may still be using.
    Result result = r.result;
    result.outcome = Outcome::Interrupted;
    result.phase = PhaseKeyword(CurrentPhase());
    result.exit_code = 128 + signal;
    result.message = message;
    result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - r.start)
                             .count();
    const std::string line = JsonLine(ResultJson(result));
    const bool json = r.json;
    lock.unlock();
    // A failed append is not reported here: the process is about to exit with the signal's code
    // either way.
    if (r.record.IsOpen()) r.record.Append(line);
    return json ? line : std::string();
}

void Fail(const std::string& text) {
    // One line, whatever the text holds; with --json the result's message too.
    WriteOut(stderr, std::string(kAppName) + ": " + platform::EscapeControls(text) + "\n");
    // Takes the mutex, so no caller may hold it. The latest failure replaces the message of an
    // earlier one.
    NoteMessage(text);
}

} // namespace app
