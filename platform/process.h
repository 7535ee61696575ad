// Running another program: by its argument vector, never through a shell, with extra
// environment variables, for at most a given time; ended, with what it started, when
// the time is up or the run is interrupted.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ProcessEnd {
    enum class Kind {
        Exited,     // `code` is its exit status
        Signalled,  // ended by signal `code` (POSIX)
        TimedOut,   // ended by us when its time was up
        NotStarted, // `error` says why
    };
    Kind kind = Kind::NotStarted;
    int code = 0;
    uint64_t ms = 0; // from start to end, real time
    std::string error;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs argv[0] (looked up on PATH when it holds no slash) with argv as its arguments and
// the environment of this process with `extra` added (replacing variables of the same
// name), its standard streams this process's (POSIX: stdin /dev/null where ours is a
// terminal, which its own process group could not read). Waits until it ends or `timeout_ms` pass
// (kWaitForever: no limit), blocking on the process itself; when the time is up, asks it
// and what it started to end, and after a grace of `kEndGraceMs` makes them.
ProcessEnd RunProcess(const std::vector<std::string>& argv, const Environment& extra,
                      uint32_t timeout_ms);

// How long an ended command has to go before it is killed.
constexpr uint32_t kEndGraceMs = 2000;

// Ends the process RunProcess runs now, and what it started, at once; for an interrupt,
// from any thread. Nothing when none runs.
void EndRunningProcess();

// One argument as the Microsoft C runtime reads it back from a command line: quoted
// when it is empty or holds a space, a tab, a line feed or a quote; quotes escaped with
// a backslash, and the backslashes before a quote or the closing quote doubled.
std::string QuoteWindowsArgument(const std::string& argument);

} // namespace platform
