#include "platform/append_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string Reason(int error) {
    return std::strerror(error);
}

// Takes or gives back a write lock on the whole file; waits for another holder's write.
int LockWhole(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int r;
    do r = fcntl(fd, F_SETLKW, &lock);
    while (r != 0 && errno == EINTR);
    return r;
}

} // namespace

AppendFile::~AppendFile() {
    if (handle_ != kNone) close(int(handle_));
}

std::string AppendFile::Open(const std::string& path) {
    if (handle_ != kNone) close(int(handle_));
    handle_ = kNone;
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) return Reason(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return Reason(error);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return "not a regular file";
    }
    handle_ = fd;
    return {};
}

std::string AppendFile::Append(const std::string& line) {
    if (handle_ == kNone) return "not open";
    const int fd = int(handle_);
    if (LockWhole(fd, F_WRLCK) != 0) return Reason(errno);
    std::string why;
    // One write: with O_APPEND the line lands whole at the end. A short write (a full
    // disk) leaves a torn line, which the error reports.
    ssize_t n;
    do n = write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0)
        why = Reason(errno);
    else if (size_t(n) != line.size())
        why =
            "short write (" + std::to_string(n) + " of " + std::to_string(line.size()) + " bytes)";
    else if (fdatasync(fd) != 0)
        why = Reason(errno);
    LockWhole(fd, F_UNLCK);
    return why;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace platform
