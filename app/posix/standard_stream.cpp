// POSIX: stdout and stderr take the bytes through the C library's streams, which keep
// what failed for FinishOutput.
#include "app/output.h"

namespace app {

void WriteOut(FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

WriteFailureInfo WriteFailure(FILE* /*stream*/) {
    return {};
}

} // namespace app
