/*
 * Runs one client connection: Open or Adopt stores a stream and registers Pump as a pump source,
 * and Close or Disconnect takes both away again. Pump turns readiness into OnRead, OnDisconnect
 * and OnError calls, while TCustomWinSocket works on the same stream through its owner. Send and
 * receive errors go through Fail, which disconnects before it throws.
 */
#include "platform/client_socket.h"

#include "platform/ui.h"

#include <algorithm>

TClientSocket::TClientSocket() : socket_(*this) {}

TClientSocket::~TClientSocket() {
    Close();
}

// An IPv6 host is bracketed to keep its colons apart from the port's: host ::1 with port 80 gives
// [::1]:80.
std::string TClientSocket::Address() const {
    bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

void TClientSocket::Open() {
    Close();
    last_error_.clear();
    platform::Connection c = platform::ConnectStream(Host, Port, ConnectTimeoutMs);
    if (!c.stream) {
        last_error_ = "Cannot connect to " + Address() + ": " + c.message;
        throw ESocketError(last_error_, c.error_code);
    }
    stream_ = std::move(c.stream);
    active_ = true;
    pump_id_ = platform::AddPumpSource([this] { Pump(); }, stream_->Handle());
}

void TClientSocket::Adopt(std::unique_ptr<platform::SocketStream> stream) {
    Close();
    last_error_.clear();
    if (!stream) return;
    stream_ = std::move(stream);
    active_ = true;
    pump_id_ = platform::AddPumpSource([this] { Pump(); }, stream_->Handle());
}

void TClientSocket::Close() {
    // An id of 0 means no source is registered. The source goes before the stream, whose handle it
    // was registered with.
    if (pump_id_ != 0) platform::RemovePumpSource(pump_id_);
    pump_id_ = 0;
    stream_.reset();
    active_ = false;
}

bool TClientSocket::Active() const {
    return active_;
}

// Leaves active_ set, unlike Close. A second call finds no stream and returns, so one connection
// gives at most one OnDisconnect; the handler runs last, when the old stream is gone.
void TClientSocket::Disconnect(bool notify) {
    if (!stream_) return;
    if (pump_id_ != 0) platform::RemovePumpSource(pump_id_);
    pump_id_ = 0;
    stream_.reset();
    if (notify && OnDisconnect) OnDisconnect(*this);
}

void TClientSocket::Fail(const std::string& what, const platform::SocketResult& result) {
    // Stored before Disconnect, so that OnDisconnect can already read it through LastError.
    last_error_ = "Socket error on " + what + " " + Address() + ": " + result.message;
    Disconnect(true);
    throw ESocketError(last_error_, result.error_code);
}

void TClientSocket::Pump() {
    using platform::SocketStatus;
    if (!stream_ || !stream_->Readable()) return;
    try {
        if (socket_.ReceiveLength() > 0) {
            if (OnRead) OnRead(*this);
            return;
        }
        // Readable with nothing to read: the peer has closed, or an error is pending.
        char c;
        const platform::SocketResult r = stream_->Receive(&c, 1, true);
        if (r.status == SocketStatus::Ok && r.bytes > 0) {
            if (OnRead) OnRead(*this);
        } else if (r.status == SocketStatus::Ok) {
            // The handler may meet the end itself in ReceiveBuf, which disconnects; the Disconnect
            // below then does nothing.
            if (OnRead) OnRead(*this);
            Disconnect(true);
        } else if (r.status == SocketStatus::Failed) {
            Fail("receive from", r);
        }
    } catch (const ESocketError& e) {
        if (OnError) OnError(*this, e);
    }
}

bool TCustomWinSocket::Connected() const {
    return owner_.stream_ != nullptr;
}

int TCustomWinSocket::SendBuf(const void* data, int count) {
    using platform::SocketStatus;
    if (!Connected() || count <= 0 || !data) return 0;
    for (;;) {
        const platform::SocketResult r = owner_.stream_->Send(data, static_cast<size_t>(count));
        // This may be less than count: the rest has not been sent.
        if (r.status == SocketStatus::Ok) return static_cast<int>(r.bytes);
        if (r.status == SocketStatus::Interrupted) continue;
        if (r.status == SocketStatus::WouldBlock) return -1;
        owner_.Fail("send to", r);
    }
}

int TCustomWinSocket::ReceiveLength() {
    if (!Connected()) return 0;
    return std::max(owner_.stream_->Waiting(), 0);
}

int TCustomWinSocket::ReceiveBuf(void* data, int count) {
    using platform::SocketStatus;
    if (!Connected() || count <= 0 || !data) return 0;
    for (;;) {
        const platform::SocketResult r =
            owner_.stream_->Receive(data, static_cast<size_t>(count), false);
        if (r.status == SocketStatus::Ok && r.bytes > 0) return static_cast<int>(r.bytes);
        // Ok with zero bytes is the end of the stream. The caller gets 0 here as when nothing
        // waits; Connected() tells the two apart.
        if (r.status == SocketStatus::Ok) {
            owner_.Disconnect(true);
            return 0;
        }
        if (r.status == SocketStatus::Interrupted) continue;
        if (r.status == SocketStatus::WouldBlock) return 0;
        owner_.Fail("receive from", r);
    }
}
