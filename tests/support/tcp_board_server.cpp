/*
 * Runs a loop on one thread that moves bytes between a loopback socket and a simulated peer. Each
 * round waits for the wake signal, the listener or the client, then accepts, reads into the peer,
 * polls it, moves its due bytes from line_ to out_ and sends what the socket takes. Calls from the
 * test share this state under mutex_ and use the wake signal to cut a wait short. The refusing and
 * stalling modes start no thread.
 */
#include "tests/support/tcp_board_server.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

[[noreturn]] void Raise(const std::string& why) {
    throw std::runtime_error("TcpBoardServer: " + why);
}

} // namespace

// The port is bound in every mode, so Port is valid once construction succeeds. The thread starts
// last because Run uses the listener and the wake signal at once.
TcpBoardServer::TcpBoardServer(std::shared_ptr<Peer> peer, Mode mode) : peer_(std::move(peer)) {
    std::string why;
    if (!listener_.Bind(why)) Raise(why);
    port_ = listener_.Port();
    if (mode == Mode::Refuse) return;
    if (mode == Mode::Stall) {
        // With a backlog of 0 one pending connection fills the accept queue, and the
        // kernel drops further connection requests unanswered.
        if (!listener_.Listen(0, why)) {
            listener_.Close();
            Raise(why);
        }
        for (int i = 0; i < 2; ++i)
            if (auto filler = platform::BeginLoopbackConnect(port_))
                fillers_.push_back(std::move(filler));
        return;
    }

    if (!listener_.Listen(4, why)) {
        listener_.Close();
        Raise(why);
    }
    wake_ = std::make_unique<platform::WakeSignal>();
    if (!wake_->Open(why)) {
        wake_.reset();
        listener_.Close();
        Raise("eventfd: " + why);
    }
    thread_ = std::thread(&TcpBoardServer::Run, this);
}

TcpBoardServer::~TcpBoardServer() {
    Stop();
}

// The flag is set before the signal so that the woken loop sees it. The join comes before the
// lock, since Run needs mutex_ to finish its round. A second call, as from the destructor, finds
// nothing left to do.
void TcpBoardServer::Stop() {
    stop_ = true;
    if (wake_) wake_->Signal();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    CloseClient();
    fillers_.clear();
    listener_.Close();
    wake_.reset();
}

// Counts from this call on. With 0 the close comes when there is next something to send. Set with
// no client connected, it applies to the next one.
void TcpBoardServer::CloseAfter(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    close_armed_ = true;
    close_budget_ = bytes;
}

// The bytes go behind those already in out_ but ahead of those still waiting in line_. The signal
// makes Run start a new wait that asks for write readiness.
void TcpBoardServer::Flood(size_t bytes, uint8_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.insert(out_.end(), bytes, value);
    }
    if (wake_) wake_->Signal();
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
    return client_ != nullptr;
}

// Counts the bytes of all connections together, as received_ is not emptied between clients.
bool TcpBoardServer::WaitReceived(size_t count, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return received_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return received_.size() >= count; });
}

// The mutex is not recursive: fn must not call this server's other locking methods, such as
// Received or Flood, or it deadlocks.
void TcpBoardServer::WithPeer(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
}

// The handles are picked under the lock but waited on without it, so the test's calls are not held
// up. The client handle stays valid meanwhile, because only this thread closes the client while it
// runs.
void TcpBoardServer::Run() {
    using platform::SocketStatus;
    while (!stop_) {
        platform::HandleWait waits[2];
        waits[0].handle = wake_->Handle();
        uint32_t timeout = 100;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!client_) {
                waits[1].handle = listener_.Handle();
            } else {
                waits[1].handle = client_->Handle();
                // Asked for only with bytes to send; an idle socket is nearly always writable and
                // would end every wait at once.
                waits[1].write = out_pos_ < out_.size();
                // Bytes the peer queued for later: look again soon.
                if (line_.RxPending() > 0) timeout = 1;
            }
        }
        if (platform::WaitForHandles(waits, timeout) == platform::HandleWaitResult::Failed) break;
        if (stop_) break;
        if (waits[0].ready) wake_->Clear();

        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = clock_.NowMs();
        if (!client_) Accept();
        if (client_) ReadClient(now);
        // Checked again because ReadClient may have closed the connection.
        if (client_) {
            if (peer_) peer_->OnPoll(line_, now);
            if (size_t ready = line_.RxReady(now)) {
                size_t at = out_.size();
                out_.resize(at + ready);
                // Cuts out_ back to what TakeRx really gave, should that be less than ready.
                out_.resize(at + line_.TakeRx(out_.data() + at, ready, now));
            }
            WriteClient();
        }
    }
}

void TcpBoardServer::Accept() {
    client_ = listener_.Accept();
    if (client_) ++connections_;
}

void TcpBoardServer::ReadClient(uint64_t now) {
    using platform::SocketStatus;
    uint8_t buffer[4096];
    // At most 64 * 4096 = 262144 bytes a round, so a client that keeps sending cannot hold the
    // lock and keep replies from going out.
    for (int pass = 0; pass < 64; ++pass) {
        const platform::SocketResult r = client_->Receive(buffer, sizeof buffer, false);
        if (r.status == SocketStatus::Ok && r.bytes > 0) {
            received_.insert(received_.end(), buffer, buffer + r.bytes);
            received_cv_.notify_all();
            if (peer_) peer_->OnReceive(line_, buffer, r.bytes, now);
            continue;
        }
        if (r.status == SocketStatus::Interrupted) continue;
        if (r.status == SocketStatus::WouldBlock) return;
        CloseClient(); // closed by the client, or broken
        return;
    }
}

void TcpBoardServer::WriteClient() {
    using platform::SocketStatus;
    while (client_ && out_pos_ < out_.size()) {
        size_t chunk = out_.size() - out_pos_;
        if (close_armed_) {
            if (close_budget_ == 0) {
                CloseClient();
                return;
            }
            // With a budget of 10 and 4096 bytes queued, no more than 10 go out before the close.
            chunk = std::min(chunk, close_budget_);
        }
        const platform::SocketResult r = client_->Send(out_.data() + out_pos_, chunk);
        if (r.status != SocketStatus::Ok) {
            if (r.status == SocketStatus::Interrupted) continue;
            if (r.status == SocketStatus::Failed) CloseClient();
            // When the socket is full the rest stays in out_, and Run waits until it can be
            // written again.
            break;
        }
        out_pos_ += r.bytes;
        sent_ += r.bytes;
        if (close_armed_) {
            close_budget_ -= r.bytes;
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
        // Erasing moves all the bytes that remain, so it waits until 65536 sent ones have
        // gathered; until then out_pos_ skips them.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
        out_pos_ = 0;
    }
}

// Needs mutex_ held. Drops out_ and line_ so that the next client does not get the last one's
// replies, and disarms CloseAfter, which thus hits one connection. The totals stay.
void TcpBoardServer::CloseClient() {
    if (!client_) return;
    // Input left unread would turn the close into a reset, which can cost the client
    // bytes it has not read yet.
    uint8_t buffer[4096];
    for (int pass = 0; pass < 64; ++pass) {
        const platform::SocketResult r = client_->Receive(buffer, sizeof buffer, false);
        if (r.status != platform::SocketStatus::Ok || r.bytes == 0) break;
    }
    client_->ShutdownSend();
    client_.reset();
    close_armed_ = false;
    out_.clear();
    out_pos_ = 0;
    line_.ClearRx();
}

} // namespace sim
