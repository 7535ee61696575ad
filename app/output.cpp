#include "app/output.h"

#include "app/program.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace app {

namespace {

// The reason of the first failed flush of stdout; the stream keeps only the fact.
int stdout_errno = 0;

// 0 when every write to `stream` and closing its descriptor went through, else the
// reason (-1 when it is not known). A descriptor closed from the start and never
// written to is no failure.
int StreamFailure(FILE* stream, int known) {
    errno = 0;
    const bool flush_failed = std::fflush(stream) != 0;
    int error = flush_failed ? errno : 0;
    if (std::ferror(stream)) {
        if (error == 0) error = known;
        return error > 0 ? error : -1;
    }
    // Some file systems report a failed write only when the file is closed: close a
    // copy of the descriptor, which keeps the stream usable.
    const int copy = dup(fileno(stream));
    if (copy < 0) return 0;
    if (close(copy) != 0 && errno != EINTR) return errno;
    return 0;
}

} // namespace

bool FlushStdout() {
    if (std::fflush(stdout) == 0) return true;
    if (stdout_errno == 0) stdout_errno = errno;
    return false;
}

int FinishOutput(int code) {
    const WriteFailureInfo direct = WriteFailure(stdout);
    const int error = StreamFailure(stdout, stdout_errno);
    if (direct.failed || error != 0) {
        const std::string why = direct.failed ? direct.reason
                                : error > 0   ? std::string(std::strerror(error))
                                              : std::string();
        Fail("write error" + (why.empty() ? "" : ": " + why));
        code = kExitSetup;
    }
    if (StreamFailure(stderr, 0) || WriteFailure(stderr).failed) code = kExitSetup;
    return code;
}

} // namespace app
