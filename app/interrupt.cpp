#include "app/interrupt.h"

#include "app/command_line.h"
#include "link/d2xx_unit.h"
#include "trace/trace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace app {

namespace {

std::atomic<Phase> phase{Phase::Idle};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

[[noreturn]] void EndRun(int signal) {
    const auto held = CloseForSignal(signal, std::chrono::seconds(1));
    // stderr's stream may be locked by the thread this one stops: the line goes
    // straight to the descriptor.
    WriteAll(STDERR_FILENO, std::string(kAppName) + ": " + InterruptedText(CurrentPhase()) + "\n");
    _exit(128 + signal);
}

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
    case Phase::Idle:
        break;
    }
    return "interrupted";
}

std::unique_lock<std::recursive_mutex> CloseForSignal(int signal, std::chrono::milliseconds wait) {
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

void HandleInterrupts() {
    sigset_t set;
    sigemptyset(&set);
    int count = 0;
    for (const int signal : kSignals) {
        // A signal ignored by whoever started the program (nohup) stays ignored.
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
        ++count;
    }
    if (count == 0 || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread([set] {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) EndRun(signal);
        }).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

} // namespace app
