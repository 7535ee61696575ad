// stdout and stderr: how the program writes to them, and at the end of a run a write or
// close that failed fails the run, as the standard command-line tools have it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace app {

// Writes `text` (UTF-8) to stdout or stderr; every line the program prints goes through
// here. The bytes go as they are to a file or a pipe. On Windows a console gets the
// characters they hold instead, and a failed write is kept with the system's reason.
void WriteOut(FILE* stream, std::string_view text);

// A write of WriteOut that failed, where WriteOut itself sees it (Windows).
struct WriteFailureInfo {
    bool failed = false;
    std::string reason; // the system's words
};
WriteFailureInfo WriteFailure(FILE* stream);

// Flushes stdout; on failure keeps the reason for the message at the end of the run.
// Returns false when it failed.
bool FlushStdout();

// Flushes stdout and stderr and checks that every write to them and their close went
// through. A failure of stdout is said on stderr ("r62-update: write error: No space
// left on device") and either failure turns `code` into 1. Returns the exit code.
// Both streams stay usable afterwards. This is the one place that decides a write error.
int FinishOutput(int code);

} // namespace app
