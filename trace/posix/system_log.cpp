#include "trace/system_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace trace {

namespace {

// "<15>Dec 16 09:05:01 r62-update: ", as syslog(3) starts a message at LOG_USER |
// LOG_DEBUG: the name after the time is the tag that journalctl -t selects.
std::string Header() {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char header[128];
    const int n = std::snprintf(header, sizeof header,
                                "<%d>%s %2d %02d:%02d:%02d %.40s: ", LOG_USER | LOG_DEBUG,
                                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                                local.tm_min, local.tm_sec, program_invocation_short_name);
    return std::string(header, std::clamp(n, 0, int(sizeof header) - 1));
}

} // namespace

// The logger's socket, connected when first needed and again after the logger restarted.
struct SystemLog::Connection {
    std::string path;
    int fd = -1;

    bool Connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.data(), path.size());
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        return true;
    }
};

SystemLog::SystemLog(std::string address) : connection_(std::make_unique<Connection>()) {
    connection_->path = std::move(address);
}

SystemLog::~SystemLog() {
    if (connection_->fd >= 0) ::close(connection_->fd);
}

bool SystemLog::Write(std::string_view line) {
    Connection& c = *connection_;
    std::string message = Header();
    message.append(line);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (c.fd < 0 && !c.Connect()) return false;
        ssize_t sent;
        do {
            sent = ::send(c.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) return true;
        // The logger restarted: its socket is a new one. Else full, or too long.
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT) return false;
        ::close(c.fd);
        c.fd = -1;
    }
    return false;
}

} // namespace trace
