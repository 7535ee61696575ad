/*
 * Serves one TCP client at a time on a loopback port picked by the kernel, with a Peer acting as
 * the device behind it. In the serving mode a worker thread polls the sockets, hands received
 * bytes to the peer, moves what the peer's line has ready into an outgoing buffer and sends from
 * there. Callers on other threads share those buffers and counters under one mutex and wake the
 * worker through an eventfd. The refusing and stalling modes start no thread and only leave the
 * port in a state where connecting fails or hangs.
 */
#include "sim/tcp_board_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

[[noreturn]] void Raise(const std::string& what) {
    throw std::runtime_error("TcpBoardServer: " + what + ": " + std::strerror(errno));
}

} // namespace

// A constructor that throws never gets its destructor run, so each failing step closes the
// listening socket itself.
TcpBoardServer::TcpBoardServer(std::shared_ptr<Peer> peer, Mode mode) : peer_(std::move(peer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) Raise("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port. getsockname() writes the chosen one back into
    // address, which the stalling mode then uses as its connect target.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        ::close(listen_fd_);
        Raise("bind");
    }
    port_ = ntohs(address.sin_port);
    // Bound but not listening: the port stays reserved and a connection attempt is refused.
    if (mode == Mode::Refuse) return;
    if (mode == Mode::Stall) {
        // With a backlog of 0 one pending connection fills the accept queue, and the
        // kernel drops further connection requests unanswered.
        if (::listen(listen_fd_, 0) < 0) {
            ::close(listen_fd_);
            Raise("listen");
        }
        for (int i = 0; i < 2; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            [[maybe_unused]] int rc =
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // The connect does not block and its result does not matter. The sockets are held
            // until Stop() closes them.
            fillers_.push_back(fd);
        }
        return;
    }

    if (::listen(listen_fd_, 4) < 0) {
        ::close(listen_fd_);
        Raise("listen");
    }
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        ::close(listen_fd_);
        Raise("eventfd");
    }
    // Started last, because Run() uses both descriptors without checking them.
    thread_ = std::thread(&TcpBoardServer::Run, this);
}

TcpBoardServer::~TcpBoardServer() {
    Stop();
}

// The flag is set before the wake-up, so the woken worker sees it. The join comes before the lock,
// since the worker needs the mutex to finish its pass, and before the closes, since it polls these
// descriptors unlocked. A second call finds nothing left to do.
void TcpBoardServer::Stop() {
    stop_ = true;
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    CloseClient();
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

// The budget counts bytes sent from this call on, not from the start of the connection. With 0 the
// close comes as soon as there is output to send.
void TcpBoardServer::CloseAfter(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    close_armed_ = true;
    close_budget_ = bytes;
}

// Puts the bytes straight into the outgoing buffer, past the peer and its line. Without a client
// they wait there for the next one to connect.
void TcpBoardServer::Flood(size_t bytes, uint8_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.insert(out_.end(), bytes, value);
    }
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

std::vector<uint8_t> TcpBoardServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t TcpBoardServer::Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

size_t TcpBoardServer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool TcpBoardServer::ClientConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_fd_ >= 0;
}

// The count covers all connections so far, because received_ is not emptied between them.
bool TcpBoardServer::WaitReceived(size_t count, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return received_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return received_.size() >= count; });
}

// Runs fn under the mutex the worker holds while it calls the peer. fn must not call methods here
// that lock, such as Sent(): the mutex is not recursive.
void TcpBoardServer::WithPeer(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
}

void TcpBoardServer::Run() {
    while (!stop_) {
        pollfd fds[2];
        fds[0] = {wake_fd_, POLLIN, 0};
        int timeout = 100;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (client_fd_ < 0) {
                fds[1] = {listen_fd_, POLLIN, 0};
            } else {
                short events = POLLIN;
                // Asked for only with output waiting; an idle socket is nearly always writable and
                // would make poll() return at once.
                if (out_pos_ < out_.size()) events |= POLLOUT;
                fds[1] = {client_fd_, events, 0};
                // Bytes the peer queued for later: look again soon.
                if (line_.RxPending() > 0) timeout = 1;
            }
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (stop_) break;
        if (fds[0].revents) {
            uint64_t count;
            // Resets the eventfd counter, which would otherwise keep poll() from sleeping.
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }

        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = clock_.NowMs();
        if (client_fd_ < 0) Accept();
        // Each step may close the client, so the descriptor is tested again before the next.
        if (client_fd_ >= 0) ReadClient(now);
        if (client_fd_ >= 0) {
            if (peer_) peer_->OnPoll(line_, now);
            if (size_t ready = line_.RxReady(now)) {
                size_t at = out_.size();
                out_.resize(at + ready);
                // Shrinks the buffer again if TakeRx() gave fewer bytes than were announced.
                out_.resize(at + line_.TakeRx(out_.data() + at, ready, now));
            }
            WriteClient();
        }
    }
}

void TcpBoardServer::Accept() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    ++connections_;
}

void TcpBoardServer::ReadClient(uint64_t now) {
    uint8_t buffer[4096];
    // At most 64 reads of 4096 bytes, 256 KiB, so a fast sender cannot keep the worker from its
    // output.
    for (int pass = 0; pass < 64; ++pass) {
        ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received_.insert(received_.end(), buffer, buffer + n);
            // A waiter needs the mutex to go on, so it returns only after this pass, when the peer
            // has seen the bytes too.
            received_cv_.notify_all();
            if (peer_) peer_->OnReceive(line_, buffer, static_cast<size_t>(n), now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && WouldBlock(errno)) return;
        CloseClient(); // closed by the client, or broken
        return;
    }
}

void TcpBoardServer::WriteClient() {
    while (client_fd_ >= 0 && out_pos_ < out_.size()) {
        size_t chunk = out_.size() - out_pos_;
        if (close_armed_) {
            if (close_budget_ == 0) {
                CloseClient();
                return;
            }
            chunk = std::min(chunk, close_budget_);
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(client_fd_, out_.data() + out_pos_, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!WouldBlock(errno)) CloseClient();
            break;
        }
        out_pos_ += static_cast<size_t>(n);
        sent_ += static_cast<size_t>(n);
        if (close_armed_) {
            close_budget_ -= static_cast<size_t>(n);
            // With a budget of 5 and 8 bytes queued, 5 are sent and CloseClient() drops the other
            // 3.
            if (close_budget_ == 0) {
                CloseClient();
                return;
            }
        }
    }
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    } else if (out_pos_ >= 65536) {
        // Sent bytes are cut off only from 64 KiB on, so that small partial sends do not move the
        // whole buffer each time.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
        out_pos_ = 0;
    }
}

void TcpBoardServer::CloseClient() {
    if (client_fd_ < 0) return;
    // Input left unread would turn the close into a reset, which can cost the client
    // bytes it has not read yet.
    uint8_t buffer[4096];
    for (int pass = 0; pass < 64; ++pass)
        if (::recv(client_fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
    ::shutdown(client_fd_, SHUT_WR);
    ::close(client_fd_);
    client_fd_ = -1;
    // Disarms the close and drops unsent output, so that neither carries over to the next client.
    close_armed_ = false;
    out_.clear();
    out_pos_ = 0;
    line_.ClearRx();
}

} // namespace sim
