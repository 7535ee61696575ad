// The run's report: with --json, stdout carries an event per memo line, per box and per
// converter listed, then the result; with --record (or R62_RECORD) the record gets the
// attempt line before the upload request and the result line at the end.
#pragma once

#include "app/result.h"

#include <functional>
#include <string>

namespace app {

// Starts the run's report: its id and start time, the station (the host name until
// SetStation). Called once, first.
void StartReport();
void SetJsonMode(bool on);
bool JsonMode();
void SetStation(const std::string& station);
void SetMode(const std::string& mode);
void SetBackendName(const std::string& name);

// Opens the record. Returns the reason it cannot be, or an empty text.
std::string OpenRecord(const std::string& path);
bool RecordOpen();

// Changes the result under the report's lock.
void UpdateResult(const std::function<void(Result&)>& change);
Result CurrentResult();
// The text of a line said on stderr, kept as the result's message.
void NoteMessage(const std::string& text);

// With --json: one event line on stdout, flushed.
void EmitEvent(const nlohmann::ordered_json& event);
// A box shown: an event with --json.
void EmitBox(const char* kind, const std::string& text);

// Writes the attempt line to the record and flushes it to the disk; true when there is
// no record or it went through. On failure, says why and sets the outcome (write error).
bool WriteAttempt();

// Ends the run with `code`: the duration, the exit code; the result line to the record,
// then with --json to stdout. A failed write to the record or to stdout before it turns
// the outcome into a write error and the code into 1, and stderr says what state the
// board is in. Returns the code.
int FinishReport(int code);

// For a signal that ends the run: the result (interrupted, with the phase) goes to the
// record; returns its line for stdout with --json, else an empty text. Nothing when the
// run has finished its report already.
std::string InterruptReport(int signal, const std::string& message);

} // namespace app
