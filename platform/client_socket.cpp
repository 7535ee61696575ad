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

class DescriptorStream : public platform::SocketStream {
  public:
    explicit DescriptorStream(int fd) : fd_(fd) {}
    ~DescriptorStream() override { ::close(fd_); }
    DescriptorStream(const DescriptorStream&) = delete;
    DescriptorStream& operator=(const DescriptorStream&) = delete;

    long Send(const void* data, size_t count) override {
        const ssize_t n = ::send(fd_, data, count, MSG_NOSIGNAL);
        return n >= 0 ? long(n) : -long(errno);
    }
    int Waiting() override {
        int waiting = 0;
        if (::ioctl(fd_, FIONREAD, &waiting) < 0) return 0;
        return std::max(waiting, 0);
    }
    long Receive(void* data, size_t count, bool peek) override {
        const ssize_t n = ::recv(fd_, data, count, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
        return n >= 0 ? long(n) : -long(errno);
    }
    bool Readable() override {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && p.revents != 0;
    }
    int Descriptor() const override { return fd_; }

  private:
    int fd_;
};

} // namespace

std::unique_ptr<platform::SocketStream> platform::MakeDescriptorStream(int fd) {
    return std::make_unique<DescriptorStream>(fd);
}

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
    stream_ = platform::MakeDescriptorStream(fd);
    active_ = true;
    pump_id_ = platform::AddPumpSource([this] { Pump(); }, fd);
}

void TClientSocket::Adopt(int fd) {
    if (fd < 0) { // active, and never connected
        Close();
        last_error_.clear();
        active_ = true;
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Adopt(platform::MakeDescriptorStream(fd));
}

void TClientSocket::Adopt(std::unique_ptr<platform::SocketStream> stream) {
    Close();
    last_error_.clear();
    if (!stream) return;
    stream_ = std::move(stream);
    active_ = true;
    pump_id_ = platform::AddPumpSource([this] { Pump(); }, stream_->Descriptor());
}

void TClientSocket::Close() {
    if (pump_id_ != 0) platform::RemovePumpSource(pump_id_);
    pump_id_ = 0;
    stream_.reset();
    active_ = false;
}

bool TClientSocket::Active() const {
    return active_;
}

void TClientSocket::Disconnect(bool notify) {
    if (!stream_) return;
    if (pump_id_ != 0) platform::RemovePumpSource(pump_id_);
    pump_id_ = 0;
    stream_.reset();
    if (notify && OnDisconnect) OnDisconnect(*this);
}

void TClientSocket::Fail(const std::string& what, int error_code) {
    last_error_ = "Socket error on " + what + " " + Address() + ": " + std::strerror(error_code);
    Disconnect(true);
    throw ESocketError(last_error_, error_code);
}

void TClientSocket::Pump() {
    if (!stream_ || !stream_->Readable()) return;
    try {
        if (socket_.ReceiveLength() > 0) {
            if (OnRead) OnRead(*this);
            return;
        }
        // Readable with nothing to read: the peer has closed, or an error is pending.
        char c;
        const long n = stream_->Receive(&c, 1, true);
        if (n > 0) {
            if (OnRead) OnRead(*this);
        } else if (n == 0) {
            if (OnRead) OnRead(*this);
            Disconnect(true);
        } else if (!WouldBlock(int(-n)) && n != -EINTR) {
            Fail("receive from", int(-n));
        }
    } catch (const ESocketError& e) {
        if (OnError) OnError(*this, e);
    }
}

bool TCustomWinSocket::Connected() const {
    return owner_.stream_ != nullptr;
}

int TCustomWinSocket::SendBuf(const void* data, int count) {
    if (!Connected() || count <= 0 || !data) return 0;
    for (;;) {
        const long n = owner_.stream_->Send(data, static_cast<size_t>(count));
        if (n >= 0) return static_cast<int>(n);
        if (n == -EINTR) continue;
        if (WouldBlock(int(-n))) return -1;
        owner_.Fail("send to", int(-n));
    }
}

int TCustomWinSocket::ReceiveLength() {
    if (!Connected()) return 0;
    return std::max(owner_.stream_->Waiting(), 0);
}

int TCustomWinSocket::ReceiveBuf(void* data, int count) {
    if (!Connected() || count <= 0 || !data) return 0;
    for (;;) {
        const long n = owner_.stream_->Receive(data, static_cast<size_t>(count), false);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            owner_.Disconnect(true);
            return 0;
        }
        if (n == -EINTR) continue;
        if (WouldBlock(int(-n))) return 0;
        owner_.Fail("receive from", int(-n));
    }
}
