/*
 * Makes and runs TCP streams over Winsock: a connected pair, an outgoing connection with a
 * deadline, and a listener on the loopback interface. The paths that create a socket start Winsock
 * first, and the finished socket passes to a WinsockStream, which closes it. Until then a
 * SocketHolder or an explicit closesocket covers the failure paths. Winsock keeps its last error
 * per thread, so it is read right after the call that failed. A listener is used in the order
 * Bind, Listen, Accept.
 */
#include "platform/client_socket.h"
#include "platform/server_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/error_text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

namespace platform {

namespace {

using win32::ErrorText;

// The words the POSIX build gives for the errors a user meets most, so that both builds
// say the same; the system's text for the rest.
std::string SocketErrorText(int error) {
    switch (error) {
    case WSAECONNREFUSED:
        return "Connection refused";
    case WSAETIMEDOUT:
        return "Connection timed out";
    case WSAECONNRESET:
        return "Connection reset by peer";
    case WSAEHOSTUNREACH:
        return "No route to host";
    default:
        return ErrorText(DWORD(error));
    }
}

// Winsock is started once, on first use, and left running for the life of the process.
int StartWinsock() {
    static std::once_flag once;
    static int error = 0;
    // Threads that arrive during the start wait here, then read the same error. A failed start is
    // not tried again: later callers get the stored error.
    std::call_once(once, [] {
        WSADATA data{};
        error = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    return error;
}

// WouldBlock and Interrupted are told by status alone; error_code and message are filled only for
// Failed.
SocketResult FromError(int error) {
    SocketResult r;
    if (error == WSAEWOULDBLOCK) {
        r.status = SocketStatus::WouldBlock;
    } else if (error == WSAEINTR) {
        r.status = SocketStatus::Interrupted;
    } else {
        r.status = SocketStatus::Failed;
        r.error_code = error;
        r.message = SocketErrorText(error);
    }
    return r;
}

// Takes the return value of send or recv, with no other Winsock call between, or the error could
// be another's. Zero is no error: from recv with a non-zero count it means the peer has ended its
// sending.
SocketResult FromCall(int n) {
    if (n == SOCKET_ERROR) return FromError(::WSAGetLastError());
    SocketResult r;
    r.bytes = size_t(n);
    return r;
}

// A socket no child process inherits.
SOCKET NewSocket(int family, int type, int protocol) {
    // RunProcess starts children with handle inheritance on; without the last flag a child could
    // keep the connection open after this process closes its end.
    return ::WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool NonBlocking(SOCKET s) {
    u_long one = 1;
    return ::ioctlsocket(s, FIONBIO, &one) == 0;
}

// Small writes go out at once instead of waiting to be joined with later ones. The result is
// ignored, since a failure costs only delay.
void NoDelay(SOCKET s) {
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// A call moves at most INT_MAX bytes.
int Chunk(size_t count) {
    // A larger count is cut, not refused: 3000000000 becomes 2147483647, and the caller must go on
    // from the bytes reported.
    return int(std::min<size_t>(count, INT_MAX));
}

// Owns its socket from construction to destruction; a copy would close the same socket twice, so
// copying is deleted.
class WinsockStream : public SocketStream {
  public:
    explicit WinsockStream(SOCKET s) : s_(s) {}
    ~WinsockStream() override { ::closesocket(s_); }
    WinsockStream(const WinsockStream&) = delete;
    WinsockStream& operator=(const WinsockStream&) = delete;

    SocketResult Send(const void* data, size_t count) override {
        return FromCall(::send(s_, static_cast<const char*>(data), Chunk(count), 0));
    }
    int Waiting() override {
        u_long waiting = 0;
        // A failed query gives 0, the same answer as no bytes waiting.
        if (::ioctlsocket(s_, FIONREAD, &waiting) != 0) return 0;
        return int(std::min<u_long>(waiting, INT_MAX));
    }
    SocketResult Receive(void* data, size_t count, bool peek) override {
        // With peek the bytes stay queued, and the next Receive gives them again.
        return FromCall(::recv(s_, static_cast<char*>(data), Chunk(count), peek ? MSG_PEEK : 0));
    }
    bool Readable() override {
        WSAPOLLFD p{};
        p.fd = s_;
        p.events = POLLRDNORM;
        // Any returned event counts, hang-up and error included, so that the caller goes on to
        // Receive and learns of the end or the failure there.
        return ::WSAPoll(&p, 1, 0) > 0 && p.revents != 0;
    }
    // Ends only the sending half: the peer reads end of stream after the data already sent, and
    // this side can still receive.
    void ShutdownSend() override { ::shutdown(s_, SD_SEND); }
    // The handle is lent for waiting; the stream still closes the socket.
    WaitHandle Handle() const override { return WaitHandle::FromNative(intptr_t(s_)); }

  private:
    SOCKET s_;
};

// Connects s within the time left before deadline; 0 or the error that stopped it. A
// failed connect shows in the exception set (WSAPoll does not tell it on every Windows).
int ConnectWithin(SOCKET s, const addrinfo& address,
                  std::chrono::steady_clock::time_point deadline) {
    // The socket must already be non-blocking, or this call could outlast the deadline.
    if (::connect(s, address.ai_addr, int(address.ai_addrlen)) == 0) return 0;
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) return error;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Earlier addresses may have used up the time. Part milliseconds are dropped, so less than 1
    // ms left also counts as timed out.
    if (left <= 0) return WSAETIMEDOUT;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 microseconds.
    tv.tv_sec = long(left / 1000);
    tv.tv_usec = long(left % 1000) * 1000;
    // Winsock ignores the first argument, so 0 will do.
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) return ::WSAGetLastError();
    if (r == 0) return WSAETIMEDOUT;
    int so_error = 0;
    int length = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0)
        return ::WSAGetLastError();
    // A socket in the failed set with no stored error would otherwise return 0 and pass for
    // connected.
    if (so_error == 0 && FD_ISSET(s, &failed)) so_error = WSAECONNREFUSED;
    return so_error;
}

// Winsock wants address and port in network byte order. Port 0 lets the system choose a free one
// when binding.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Closes a socket when it goes out of scope, unless released.
struct SocketHolder {
    SOCKET s = INVALID_SOCKET;
    ~SocketHolder() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
    // Hands the socket over and forgets it, so the destructor leaves it open for the new owner.
    SOCKET Release() {
        const SOCKET out = s;
        s = INVALID_SOCKET;
        return out;
    }
};

// The error arrives as an argument, so it is read before the throw unwinds the holders, whose
// closesocket calls could replace it.
[[noreturn]] void PairFailed(const char* step, int error) {
    throw ESocketError(
        std::string("Cannot make a socket pair: ") + step + ": " + ErrorText(DWORD(error)), error);
}

} // namespace

// Windows has no socketpair: a listener on the loopback interface takes one connection,
// and the accepted end must be the one this process made.
StreamPair MakeSocketPair() {
    if (const int error = StartWinsock(); error != 0) PairFailed("WSAStartup", error);
    SocketHolder listener{NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (listener.s == INVALID_SOCKET) PairFailed("socket", ::WSAGetLastError());
    BOOL exclusive = TRUE;
    ::setsockopt(listener.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address = Loopback(0);
    int length = sizeof address;
    // getsockname writes the port the system chose into address, which the connect below uses.
    if (::bind(listener.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener.s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        PairFailed("bind", ::WSAGetLastError());
    if (::listen(listener.s, 1) != 0) PairFailed("listen", ::WSAGetLastError());

    SocketHolder first{NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (first.s == INVALID_SOCKET) PairFailed("socket", ::WSAGetLastError());
    // This socket is still blocking, so the connect is complete on return. The listener's queue
    // takes it without an accept, which lets one thread make both ends.
    if (::connect(first.s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        PairFailed("connect", ::WSAGetLastError());
    // The near end's own address and port, which accept reports as the peer of the matching
    // connection.
    sockaddr_in mine{};
    length = sizeof mine;
    if (::getsockname(first.s, reinterpret_cast<sockaddr*>(&mine), &length) != 0)
        PairFailed("getsockname", ::WSAGetLastError());

    SocketHolder second;
    for (;;) {
        sockaddr_in peer{};
        length = sizeof peer;
        second.s = ::accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &length);
        if (second.s == INVALID_SOCKET) PairFailed("accept", ::WSAGetLastError());
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) break;
        // Someone else's connection came first.
        ::closesocket(second.Release());
    }
    // Only now, because the connect and accept above rely on blocking.
    if (!NonBlocking(first.s) || !NonBlocking(second.s))
        PairFailed("ioctlsocket", ::WSAGetLastError());
    NoDelay(first.s);
    NoDelay(second.s);
    return {std::make_unique<WinsockStream>(first.Release()),
            std::make_unique<WinsockStream>(second.Release())};
}

// Tries the resolver's addresses in order and keeps the first that connects. Failure is told in
// error_code and message, with no stream set.
Connection ConnectStream(const std::string& host, uint16_t port, uint32_t timeout_ms) {
    Connection out;
    if (const int error = StartWinsock(); error != 0) {
        out.error_code = error;
        out.message = ErrorText(DWORD(error));
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // The resolver's errors are Winsock's.
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        out.error_code = rc;
        out.message = ErrorText(DWORD(rc));
        return out;
    }

    // One deadline for all addresses, started after the name lookup, which it does not limit. With
    // 3000 ms, a first address that fails after 2000 leaves 1000 for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Stands only if no address is tried; otherwise the last address's error is the one reported.
    int error = WSAEHOSTUNREACH;
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* a = list; a; a = a->ai_next) {
        s = NewSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            error = ::WSAGetLastError();
            continue;
        }
        error = NonBlocking(s) ? ConnectWithin(s, *a, deadline) : ::WSAGetLastError();
        if (error == 0) break;
        ::closesocket(s);
        // After the loop, INVALID_SOCKET is the sign that no address connected.
        s = INVALID_SOCKET;
    }
    ::freeaddrinfo(list);
    if (s == INVALID_SOCKET) {
        out.error_code = error;
        out.message = SocketErrorText(error);
        return out;
    }
    NoDelay(s);
    out.stream = std::make_unique<WinsockStream>(s);
    return out;
}

LoopbackListener::~LoopbackListener() {
    Close();
}

// Drops a socket from an earlier Bind first, so a failure leaves no valid handle, and why names
// the step.
bool LoopbackListener::Bind(std::string& why) {
    Close();
    if (const int error = StartWinsock(); error != 0) {
        why = "WSAStartup: " + ErrorText(DWORD(error));
        return false;
    }
    SocketHolder s{NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (s.s == INVALID_SOCKET || !NonBlocking(s.s)) {
        why = "socket: " + ErrorText(DWORD(::WSAGetLastError()));
        return false;
    }
    BOOL exclusive = TRUE;
    ::setsockopt(s.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in address = Loopback(0);
    int length = sizeof address;
    if (::bind(s.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s.s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        why = "bind: " + ErrorText(DWORD(::WSAGetLastError()));
        return false;
    }
    // Released only after the last step that can fail; an earlier return lets the holder close the
    // socket.
    handle_ = WaitHandle::FromNative(intptr_t(s.Release()));
    port_ = ntohs(address.sin_port);
    return true;
}

// Needs a successful Bind. Until this call the port is reserved but takes no connections.
bool LoopbackListener::Listen(int backlog, std::string& why) {
    // Winsock takes 0 as "a reasonable number": one, as on POSIX.
    if (::listen(SOCKET(handle_.Native()), std::max(backlog, 1)) != 0) {
        why = "listen: " + ErrorText(DWORD(::WSAGetLastError()));
        return false;
    }
    return true;
}

// The listener is non-blocking, so null comes at once when no connection is waiting; an error
// gives null too.
std::unique_ptr<SocketStream> LoopbackListener::Accept() {
    const SOCKET s = ::accept(SOCKET(handle_.Native()), nullptr, nullptr);
    if (s == INVALID_SOCKET) return nullptr;
    // The accepted socket takes the listener's settings; it is made sure of anyway.
    ::WSAEventSelect(s, nullptr, 0);
    NonBlocking(s);
    NoDelay(s);
    return std::make_unique<WinsockStream>(s);
}

// The handle is reset after closing, so a second call, or the destructor after Close, does not
// close it again. port_ keeps its last value.
void LoopbackListener::Close() {
    if (handle_.Valid()) ::closesocket(SOCKET(handle_.Native()));
    handle_ = WaitHandle();
}

// Returns without waiting for the connection to stand: on a non-blocking socket connect normally
// reports WSAEWOULDBLOCK. Null means that no socket could be made, not that the connection was
// refused.
std::unique_ptr<SocketStream> BeginLoopbackConnect(uint16_t port) {
    if (StartWinsock() != 0) return nullptr;
    const SOCKET s = NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    NonBlocking(s);
    const sockaddr_in address = Loopback(port);
    [[maybe_unused]] int rc =
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return std::make_unique<WinsockStream>(s);
}

} // namespace platform
