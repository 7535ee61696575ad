// A file that several processes append whole lines to: each line is one write under an
// exclusive advisory lock, then flushed to the disk before the call returns.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class AppendFile {
  public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` for appending, creating it (mode 0644 before the umask) when missing. A
    // regular file only: a folder, a device or a pipe is refused unopened or at once, and
    // opening never waits for a reader. Returns the reason it failed, or an empty text.
    std::string Open(const std::string& path);
    bool IsOpen() const { return handle_ != kNone; }
    // Appends `line` (which ends with its line feed) at the file's end, whoever else
    // appends meanwhile, and flushes it to the disk (fdatasync; FlushFileBuffers on
    // Windows). Returns the reason it failed, or an empty text.
    std::string Append(const std::string& line);

  private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone;
};

// The name of this machine (the host name; on Windows the computer's DNS host name), or
// an empty text when the system gives none.
std::string HostName();

} // namespace platform
