#include "platform/file.h"

#include <algorithm>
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
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (limits.follow_links ? 0 : O_NOFOLLOW);
    FileDescriptor in{::open(path.c_str(), flags)};
    if (in.fd < 0) return Failure(FileStatus::CannotOpen, errno);
    if (::fstat(in.fd, &st) != 0) return Failure(FileStatus::CannotRead, errno);
    if (FileStatus s = Check(st, limits); s != FileStatus::Ok) return Failure(s);

    // The size may have changed since fstat, or be unknown (0): read at most one byte
    // past the limit, or up to it when the rest is cut.
    const size_t most = limits.cut ? limits.max_bytes : limits.max_bytes + 1;
    FileText out;
    out.text.reserve(std::min(static_cast<size_t>(st.st_size) + 1, most));
    while (out.text.size() < most) {
        const size_t used = out.text.size();
        out.text.resize(used + std::min<size_t>(65536, most - used));
        const ssize_t n = ::read(in.fd, out.text.data() + used, out.text.size() - used);
        const int error = errno;
        out.text.resize(used + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && error == EINTR) continue;
        if (n < 0) {
            out.status = FileStatus::CannotRead;
            out.reason = std::system_category().message(error);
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
