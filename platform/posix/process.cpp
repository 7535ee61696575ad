// POSIX: posix_spawnp into a process group of its own, so that the command and what it
// starts end together; a thread of ours blocks in waitpid while the caller waits on a
// condition until it is told or its time is up.
#include "platform/process.h"

#include "platform/wait.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// The process group of the command under way, 0 when none.
std::atomic<pid_t> running{0};

std::string Name(const std::string& variable) {
    return variable.substr(0, variable.find('='));
}

} // namespace

void EndRunningProcess() {
    if (const pid_t group = running.load(); group > 0) kill(-group, SIGKILL);
}

ProcessEnd RunProcess(const std::vector<std::string>& argv, const Environment& extra,
                      uint32_t timeout_ms) {
    ProcessEnd end;
    if (argv.empty()) {
        end.error = "no command";
        return end;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Ours, less those the extra ones replace, then the extra ones.
    std::set<std::string> replaced;
    std::vector<std::string> variables;
    for (const auto& [name, value] : extra) {
        replaced.insert(name);
        variables.push_back(name + "=" + value);
    }
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (!replaced.count(Name(*e))) env.push_back(*e);
    for (std::string& v : variables) env.push_back(v.data());
    env.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // The command gets the signals at their defaults, unblocked: ours are blocked for the
    // thread that takes them.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&start] {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
    };
    // In a process group of its own it may not read the terminal: it would be stopped
    // for good. It reads nothing there instead.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (isatty(STDIN_FILENO))
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        end.error = argv[0] + ": " + std::strerror(rc);
        return end;
    }
    running.store(pid);

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    std::thread reaper([&] {
        int st = 0;
        pid_t r;
        do r = waitpid(pid, &st, 0);
        while (r < 0 && errno == EINTR);
        std::lock_guard<std::mutex> lock(mutex);
        status = st;
        done = true;
        cv.notify_all();
    });
    bool timed_out = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (timeout_ms == kWaitForever) {
            cv.wait(lock, [&] { return done; });
        } else if (!cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return done; })) {
            timed_out = true;
            kill(-pid, SIGTERM);
            if (!cv.wait_for(lock, std::chrono::milliseconds(kEndGraceMs), [&] { return done; }))
                kill(-pid, SIGKILL);
            cv.wait(lock, [&] { return done; });
        }
    }
    reaper.join();
    running.store(0);
    end.ms = elapsed();
    if (timed_out) {
        end.kind = ProcessEnd::Kind::TimedOut;
    } else if (WIFEXITED(status)) {
        end.kind = ProcessEnd::Kind::Exited;
        end.code = WEXITSTATUS(status);
    } else {
        end.kind = ProcessEnd::Kind::Signalled;
        end.code = WTERMSIG(status);
    }
    return end;
}

} // namespace platform
