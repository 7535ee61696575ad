// stdout and stderr at the end of a run: a write or close that failed fails the run,
// as the standard command-line tools have it.
#pragma once

namespace app {

// Flushes stdout; on failure keeps the reason for the message at the end of the run.
// Returns false when it failed.
bool FlushStdout();

// Flushes stdout and stderr and checks that every write to them and their close went
// through. A failure of stdout is said on stderr ("r62-update: write error: No space
// left on device") and either failure turns `code` into 1. Returns the exit code.
// Both streams stay usable afterwards.
int FinishOutput(int code);

} // namespace app
