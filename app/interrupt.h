// SIGINT, SIGTERM and SIGHUP end a run with the converter closed: one thread takes
// them, closes the converter under the link's lock, says on stderr what the run was
// doing and exits with 128 + the signal's number.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace app {

// What the run is doing, for the line said when a signal ends it.
enum class Phase { Idle, Scanning, Opening, Uploading, Closing, Waiting, HandingOff };

Phase CurrentPhase();

// Sets the phase for its lifetime, then back to Idle.
class PhaseScope {
  public:
    explicit PhaseScope(Phase phase);
    ~PhaseScope();
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;
};

// The words after "r62-update: " when a signal ends the run in `phase`.
std::string InterruptedText(Phase phase);

// Whether the board has accepted the upload request in this run: set when it answers
// with its acceptance, cleared when a later Init identifies it again. From then on a
// signal says that the board is in upload mode, whatever the run is doing.
void SetUploadModeReached(bool reached);
bool UploadModeReached();

// The words said when a signal ends the run now: its phase, and the board's state once
// it is in upload mode.
std::string InterruptedLine();

// Closes the converter when one is open, under the link's lock, which the result
// keeps so that the run's own thread does nothing more on the link. When the lock
// cannot be had within `wait` (an error box is up while it is held), the converter
// is closed all the same. Traces the close's status.
std::unique_lock<std::recursive_mutex> CloseForSignal(int signal, std::chrono::milliseconds wait);

// Blocks for good once a signal has begun to end the run: the signal's thread ends the
// process with its own exit code, which the run must not overtake (the hand-off command,
// ended by the signal, would otherwise let the run exit as if the command had failed).
void AwaitInterruptEnd();

// Makes SIGINT, SIGTERM and SIGHUP (those not ignored when the program started) end
// the run as above. Call first in main, before any thread starts: they are blocked
// in every thread and taken by one of their own. SIGPIPE is ignored: a write to a pipe
// whose reader is gone is a write error.
void HandleInterrupts();

} // namespace app
