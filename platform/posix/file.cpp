/*
 * Reads a regular file into memory within the caller's limits. The path is checked before it is
 * opened and the open descriptor checked again, then ReadWithin takes the bytes through a callback
 * over read. Failures come back as a status, with the system's reason where a call gave an errno.
 */
#include "platform/file_read.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

FileText Failure(FileStatus status, int error = 0) {
    FileText out;
    out.status = status;
    if (error != 0) out.reason = std::system_category().message(error);
    return out;
}

// Ok, or why the file is not read.
FileStatus Check(const struct stat& st, const FileLimits& limits) {
    if (S_ISDIR(st.st_mode)) return FileStatus::IsDirectory;
    if (!S_ISREG(st.st_mode)) return FileStatus::NotRegular;
    // With `cut` set, a file over the limit passes.
    if (!limits.cut && st.st_size > static_cast<off_t>(limits.max_bytes))
        return FileStatus::TooLarge;
    return FileStatus::Ok;
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

FileText ReadRegularFile(const std::string& path, const FileLimits& limits) {
    struct stat st {};
    if ((limits.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return Failure(FileStatus::CannotOpen, errno);
    if (FileStatus s = Check(st, limits); s != FileStatus::Ok) return Failure(s);
    // If a FIFO takes the path's place after the first check, O_NONBLOCK keeps open from waiting
    // for a writer.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (limits.follow_links ? 0 : O_NOFOLLOW);
    FileDescriptor in{::open(path.c_str(), flags)};
    if (in.fd < 0) return Failure(FileStatus::CannotOpen, errno);
    if (::fstat(in.fd, &st) != 0) return Failure(FileStatus::CannotRead, errno);
    // The path may name another file by now; this check is on the one that will be read.
    if (FileStatus s = Check(st, limits); s != FileStatus::Ok) return Failure(s);

    return ReadWithin(limits, static_cast<uint64_t>(st.st_size),
                      [&](char* data, size_t count, std::string& reason) -> long {
                          ssize_t n;
                          // A signal before any data came is no failure, so the read is tried
                          // again.
                          do n = ::read(in.fd, data, count);
                          while (n < 0 && errno == EINTR);
                          if (n < 0) reason = std::system_category().message(errno);
                          return n;
                      });
}

} // namespace platform
