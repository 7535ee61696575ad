#include "platform/file_read.h"

#include <algorithm>

namespace platform {

FileText
ReadWithin(const FileLimits& limits, uint64_t size,
           const std::function<long(char* data, size_t count, std::string& reason)>& read) {
    // The size may have changed since it was looked at, or be unknown (0): read at most
    // one byte past the limit, or up to it when the rest is cut.
    const size_t most = limits.cut ? limits.max_bytes : limits.max_bytes + 1;
    FileText out;
    out.text.reserve(static_cast<size_t>(std::min<uint64_t>(size + 1, most)));
    while (out.text.size() < most) {
        const size_t used = out.text.size();
        out.text.resize(used + std::min<size_t>(65536, most - used));
        const long n = read(out.text.data() + used, out.text.size() - used, out.reason);
        out.text.resize(used + static_cast<size_t>(std::max<long>(n, 0)));
        if (n < 0) {
            out.status = FileStatus::CannotRead;
            return out;
        }
        if (n == 0) break;
    }
    if (out.text.size() > limits.max_bytes) {
        out.status = FileStatus::TooLarge;
        out.text.clear();
    }
    return out;
}

} // namespace platform
