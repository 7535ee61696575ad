/*
 * Makes stream sockets and wraps each descriptor in a DescriptorStream, which owns it and closes
 * it. Streams come from a socket pair, from a client connection tried over the resolved addresses,
 * or from a loopback listener, which is used in the order Bind, Listen, Accept. The sockets are
 * non-blocking, so calls on a stream return at once and report WouldBlock through SocketResult;
 * only ConnectStream waits, in name lookup and in poll.
 */
#include "platform/client_socket.h"
#include "platform/server_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Sorts an errno into results a caller can retry, WouldBlock and Interrupted, and real failures.
// Only the latter carry a code and a message.
SocketResult FromError(int error) {
    SocketResult r;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        r.status = SocketStatus::WouldBlock;
    } else if (error == EINTR) {
        r.status = SocketStatus::Interrupted;
    } else {
        r.status = SocketStatus::Failed;
        r.error_code = error;
        r.message = std::strerror(error);
    }
    return r;
}

// Must directly follow the system call, since it reads errno. A count of 0 is no error here: from
// a receive with a non-zero count it means the peer has finished sending.
SocketResult FromCall(ssize_t n) {
    if (n < 0) return FromError(errno);
    SocketResult r;
    r.bytes = size_t(n);
    return r;
}

void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class DescriptorStream : public SocketStream {
  public:
    explicit DescriptorStream(int fd) : fd_(fd) {}
    ~DescriptorStream() override { ::close(fd_); }
    DescriptorStream(const DescriptorStream&) = delete;
    DescriptorStream& operator=(const DescriptorStream&) = delete;

    SocketResult Send(const void* data, size_t count) override {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and by
        // default end the process; this way it comes back as an error.
        return FromCall(::send(fd_, data, count, MSG_NOSIGNAL | MSG_DONTWAIT));
    }
    int Waiting() override {
        int waiting = 0;
        if (::ioctl(fd_, FIONREAD, &waiting) < 0) return 0;
        return std::max(waiting, 0);
    }
    SocketResult Receive(void* data, size_t count, bool peek) override {
        return FromCall(::recv(fd_, data, count, MSG_DONTWAIT | (peek ? MSG_PEEK : 0)));
    }
    bool Readable() override {
        pollfd p{fd_, POLLIN, 0};
        // Hang-ups and errors count as readable too, so that the caller goes on to Receive and
        // learns of them there.
        return ::poll(&p, 1, 0) > 0 && p.revents != 0;
    }
    void ShutdownSend() override { ::shutdown(fd_, SHUT_WR); }
    WaitHandle Handle() const override { return WaitHandle::FromNative(fd_); }

  private:
    int fd_;
};

// Connects fd within the time left before deadline; 0 or the errno that stopped it.
int ConnectWithin(int fd, const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for below; calling connect again would not restart it.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The time left is worked out anew after each interruption, so signals cannot stretch the
        // wait. Less than a whole millisecond truncates to 0 and counts as expired.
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
        // Poll reports the socket writable when the attempt is over, whether it succeeded or not;
        // SO_ERROR tells which, with 0 for connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
        return error;
    }
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

StreamPair MakeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        throw ESocketError(std::string("Cannot make a socket pair: ") + std::strerror(error),
                           error);
    }
    return {std::make_unique<DescriptorStream>(fds[0]), std::make_unique<DescriptorStream>(fds[1])};
}

Connection ConnectStream(const std::string& host, uint16_t port, uint32_t timeout_ms) {
    Connection out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // getaddrinfo has error codes of its own; only EAI_SYSTEM means that errno holds the
        // cause. So error_code may be either kind, and the message is taken from the matching
        // table.
        out.error_code = rc == EAI_SYSTEM ? errno : rc;
        out.message = rc == EAI_SYSTEM ? std::strerror(out.error_code) : ::gai_strerror(rc);
        return out;
    }

    // One deadline for all addresses together: with 5000 ms, a first address that uses 3000 leaves
    // 2000 for the rest. The name lookup above is not counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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
        // Marks that no connection is held, in case this was the last address; `error` then keeps
        // the latest cause.
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        out.error_code = error;
        out.message = std::strerror(error);
        return out;
    }
    NoDelay(fd);
    out.stream = std::make_unique<DescriptorStream>(fd);
    return out;
}

LoopbackListener::~LoopbackListener() {
    Close();
}

bool LoopbackListener::Bind(std::string& why) {
    // Binding again drops the earlier socket, which would otherwise leak when handle_ is
    // overwritten.
    Close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose, and getsockname then writes the chosen port into `address`,
    // from where port_ takes it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        why = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    handle_ = WaitHandle::FromNative(fd);
    port_ = ntohs(address.sin_port);
    return true;
}

bool LoopbackListener::Listen(int backlog, std::string& why) {
    if (::listen(int(handle_.Native()), backlog) < 0) {
        why = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<SocketStream> LoopbackListener::Accept() {
    const int fd = ::accept4(int(handle_.Native()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // An empty queue and a real error look the same to the caller.
    if (fd < 0) return nullptr;
    NoDelay(fd);
    return std::make_unique<DescriptorStream>(fd);
}

void LoopbackListener::Close() {
    if (handle_.Valid()) ::close(int(handle_.Native()));
    // An invalid handle makes a second Close, or the destructor after it, do nothing; closing the
    // number twice could hit a descriptor opened since. port_ keeps its last value.
    handle_ = WaitHandle();
}

std::unique_ptr<SocketStream> BeginLoopbackConnect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const sockaddr_in address = Loopback(port);
    // The result is not needed: a non-blocking connect normally reports EINPROGRESS, and the
    // stream is returned either way.
    [[maybe_unused]] int rc =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return std::make_unique<DescriptorStream>(fd);
}

} // namespace platform
