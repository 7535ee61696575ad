#include "platform/client_socket.h"

#include "platform/ui.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Connects fd within the time left before deadline; 0 or the errno that stopped it.
int ConnectWithin(int fd, const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return ETIMEDOUT;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
        return error;
    }
}

} // namespace

TClientSocket::TClientSocket() : socket_(*this) {}

TClientSocket::~TClientSocket() {
    Close();
}

std::string TClientSocket::Address() const {
    bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

void TClientSocket::Open() {
    Close();
    last_error_.clear();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(Port);
    int rc = ::getaddrinfo(Host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        int code = rc == EAI_SYSTEM ? errno : rc;
        last_error_ = "Cannot connect to " + Address() + ": " +
                      (rc == EAI_SYSTEM ? std::strerror(code) : ::gai_strerror(rc));
        throw ESocketError(last_error_, code);
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectTimeoutMs);
    int error = EHOSTUNREACH;
    int fd = -1;
    for (addrinfo* a = list; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        error = ConnectWithin(fd, *a, deadline);
        if (error == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        last_error_ = "Cannot connect to " + Address() + ": " + std::strerror(error);
        throw ESocketError(last_error_, error);
    }

    // Frames are a few bytes each: send them at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    active_ = true;
    pump_id_ = platform::AddPumpSource([this] { Pump(); }, fd_);
}

void TClientSocket::Adopt(int fd) {
    Close();
    last_error_.clear();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fd_ = fd;
    active_ = true;
    pump_id_ = platform::AddPumpSource([this] { Pump(); }, fd_);
}

void TClientSocket::Close() {
    if (pump_id_ != 0) platform::RemovePumpSource(pump_id_);
    pump_id_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    active_ = false;
}

bool TClientSocket::Active() const {
    return active_;
}

void TClientSocket::Disconnect(bool notify) {
    if (fd_ < 0) return;
    if (pump_id_ != 0) platform::RemovePumpSource(pump_id_);
    pump_id_ = 0;
    ::close(fd_);
    fd_ = -1;
    if (notify && OnDisconnect) OnDisconnect(*this);
}

void TClientSocket::Fail(const std::string& what, int error_code) {
    last_error_ = "Socket error on " + what + " " + Address() + ": " + std::strerror(error_code);
    Disconnect(true);
    throw ESocketError(last_error_, error_code);
}

void TClientSocket::Pump() {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
    try {
        if (socket_.ReceiveLength() > 0) {
            if (OnRead) OnRead(*this);
            return;
        }
        // Readable with nothing to read: the peer has closed, or an error is pending.
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            if (OnRead) OnRead(*this);
        } else if (n == 0) {
            if (OnRead) OnRead(*this);
            Disconnect(true);
        } else if (!WouldBlock(errno) && errno != EINTR) {
            Fail("receive from", errno);
        }
    } catch (const ESocketError& e) {
        if (OnError) OnError(*this, e);
    }
}

bool TCustomWinSocket::Connected() const {
    return owner_.fd_ >= 0;
}

int TCustomWinSocket::SendBuf(const void* data, int count) {
    if (!Connected() || count <= 0 || !data) return 0;
    for (;;) {
        ssize_t n = ::send(owner_.fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) return -1;
        owner_.Fail("send to", errno);
    }
}

int TCustomWinSocket::ReceiveLength() {
    if (!Connected()) return 0;
    int waiting = 0;
    if (::ioctl(owner_.fd_, FIONREAD, &waiting) < 0) return 0;
    return std::max(waiting, 0);
}

int TCustomWinSocket::ReceiveBuf(void* data, int count) {
    if (!Connected() || count <= 0 || !data) return 0;
    for (;;) {
        ssize_t n = ::recv(owner_.fd_, data, static_cast<size_t>(count), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            owner_.Disconnect(true);
            return 0;
        }
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) return 0;
        owner_.Fail("receive from", errno);
    }
}
