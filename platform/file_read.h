// The reading part of ReadRegularFile, which every system shares.
#pragma once

#include "platform/file.h"

#include <cstdint>
#include <functional>

namespace platform {

// Reads a file opened and checked by the caller, within the limits. `read` fills up to
// `count` bytes at `data` and gives how many, 0 at the end, or -1 with `reason` set.
// `size` is the size the system listed: a hint, as the file may change meanwhile.
FileText ReadWithin(const FileLimits& limits, uint64_t size,
                    const std::function<long(char* data, size_t count, std::string& reason)>& read);

} // namespace platform
