#include "app/interrupt.h"

#include "link/d2xx_unit.h"
#include "platform/process.h"
#include "trace/trace.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace app {

namespace {

std::atomic<Phase> phase{Phase::Idle};
std::atomic<bool> interrupting{false};
std::atomic<bool> upload_mode{false};

} // namespace

Phase CurrentPhase() {
    return phase.load();
}

PhaseScope::PhaseScope(Phase p) {
    phase.store(p);
}

PhaseScope::~PhaseScope() {
    phase.store(Phase::Idle);
}

std::string InterruptedText(Phase p) {
    switch (p) {
    case Phase::Scanning:
        return "interrupted while scanning the converters";
    case Phase::Opening:
        return "interrupted while opening the converter and identifying the board";
    case Phase::Uploading:
        return "interrupted while waiting for the board's answer to the upload request: the "
               "board may already be in upload mode";
    case Phase::Closing:
        return "interrupted while closing the converter";
    case Phase::Waiting:
        return "interrupted while waiting for a board";
    case Phase::HandingOff:
        return "interrupted while the command after -- ran: it was ended; the board is in upload "
               "mode";
    case Phase::Idle:
        break;
    }
    return "interrupted";
}

void SetUploadModeReached(bool reached) {
    upload_mode.store(reached);
}

bool UploadModeReached() {
    return upload_mode.load();
}

std::string InterruptedLine() {
    const Phase p = CurrentPhase();
    // Between boards the last board's state is no longer the run's; the command after --
    // runs only once the board is in upload mode, as its line says.
    if (!UploadModeReached() || p == Phase::Waiting || p == Phase::HandingOff)
        return InterruptedText(p);
    if (p == Phase::Closing)
        return "interrupted while closing the converter: the board is in upload mode";
    return "interrupted after the board's answer to the upload request: the board is in upload "
           "mode";
}

std::unique_lock<std::recursive_mutex> CloseForSignal(int signal, std::chrono::milliseconds wait) {
    interrupting.store(true);
    // The hand-off command, when one runs, ends with the run.
    platform::EndRunningProcess();
    std::unique_lock<std::recursive_mutex> link(LinkMutex(), std::defer_lock);
    // Link calls hold the lock for a moment; an error box holds it until it is closed.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!link.try_lock() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!LinkOpen.load()) return link;
    ErrorReportOn = false;
    d2xx::FT_STATUS status;
    if (link.owns_lock()) {
        status = Close_Link();
    } else {
        status = d2xx::FT_Close(LinkHandle.load());
        LinkOpen.store(false);
    }
    Trace("signal " + std::to_string(signal) + ": FT_Close " + std::to_string(status));
    return link;
}

void AwaitInterruptEnd() {
    if (!interrupting.load()) return;
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(m);
    never.wait(lock, [] { return false; });
}

} // namespace app
