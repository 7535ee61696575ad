// Reading a regular file, without ever blocking on what is not one.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class FileStatus {
    Ok,
    CannotOpen, // `reason` says why
    IsDirectory,
    NotRegular, // a device, a FIFO, a socket; a symbolic link when links are not followed
    TooLarge,   // more than max_bytes, and not cut
    CannotRead, // `reason` says why
};

struct FileText {
    FileStatus status = FileStatus::Ok;
    // The content; on CannotRead what came before the error.
    std::string text;
    // The system's words ("No such file or directory").
    std::string reason;
};

struct FileLimits {
    size_t max_bytes = 0;
    // The first max_bytes of a longer file, instead of TooLarge.
    bool cut = false;
    bool follow_links = true;
};

// A regular file's content. The path is looked at before it is opened, so that a device
// or a FIFO is never opened; what was opened is looked at again, in case the path changed
// in between.
FileText ReadRegularFile(const std::string& path, const FileLimits& limits);

} // namespace platform
