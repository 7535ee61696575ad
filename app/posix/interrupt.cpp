// POSIX: the signals are taken by a thread of their own.
#include "app/interrupt.h"

#include "app/program.h"
#include "app/report.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace app {

namespace {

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
    const std::string text = InterruptedLine();
    WriteAll(STDERR_FILENO, std::string(kAppName) + ": " + text + "\n");
    // The result, to the record and with --json to stdout, straight to the descriptor too.
    WriteAll(STDOUT_FILENO, InterruptReport(signal, text));
    _exit(128 + signal);
}

} // namespace

void HandleInterrupts() {
    // A reader that is gone makes a write fail with EPIPE, which the run reports as a
    // write error once the converter is closed as usual, instead of being killed.
    std::signal(SIGPIPE, SIG_IGN);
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
