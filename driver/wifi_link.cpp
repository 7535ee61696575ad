#include "driver/wifi_link.h"

#include "driver/frame.h"
#include "driver/transport.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/client_socket.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "platform/win_names.h"

#include <algorithm>
#include <cstring>
#include <mutex>

std::atomic<uint64_t> WifiDroppedBytes{0};

size_t AppendWifiChunk(const uint8_t* data, size_t size) {
    std::lock_guard<std::recursive_mutex> lock(LinkMutex());
    const size_t at = std::min<size_t>(RxQueueCount.load(), kLinkBufferSize);
    const size_t stored = std::min(size, kLinkBufferSize - at);
    if (stored > 0) std::memcpy(InBuffer + at, data, stored);
    RxQueueCount.store(static_cast<uint32_t>(at + stored));
    if (size > stored) WifiDroppedBytes.fetch_add(size - stored);
    return stored;
}

void ReceiveWifi(TClientSocket& socket) {
    TCustomWinSocket* s = socket.Socket();
    // Only what waits now: a peer that keeps sending cannot hold the pump here.
    int waiting = s->ReceiveLength();
    uint8_t chunk[16384];
    while (waiting > 0) {
        int got = s->ReceiveBuf(chunk, std::min<int>(waiting, int(sizeof chunk)));
        if (got <= 0) break;
        AppendWifiChunk(chunk, static_cast<size_t>(got));
        waiting -= got;
    }
}

void AttachWifiSocket(TVAZEZ8& drv, TClientSocket& socket) {
    {
        // On the USB link the count was the converter's queue; on the socket it counts
        // what has been received into InBuffer, which is nothing yet.
        std::lock_guard<std::recursive_mutex> lock(LinkMutex());
        RxQueueCount.store(0);
    }
    socket.OnRead = ReceiveWifi;
    drv.WifiSocket = &socket;
    drv.WifiMode = 1;
}

void DetachWifiSocket(TVAZEZ8& drv) {
    if (drv.WifiSocket) drv.WifiSocket->OnRead = nullptr;
    drv.WifiSocket = nullptr;
    drv.WifiMode = 0;
}

int32_t WifiTransport::DiscardInput() {
    if (!socket_) return 0;
    TCustomWinSocket* socket = socket_->Socket();
    const int32_t waiting = socket->ReceiveLength();
    int remaining = waiting;
    while (remaining > 0) {
        int got = socket->ReceiveBuf(InBuffer, std::min<int>(remaining, int(kLinkBufferSize)));
        if (got <= 0) break;
        remaining -= got;
    }
    return waiting;
}

int32_t WifiTransport::Send(int32_t n) {
    if (!socket_ || !socket_->Active()) return -1;
    n = std::clamp<int32_t>(n, 0, int32_t(kLinkBufferSize));
    return socket_->Socket()->SendBuf(OutBuffer, n);
}

int32_t WifiTransport::WaitReply(uint32_t expected, uint32_t timeout_ms, bool& missed) {
    const uint32_t deadline = GetTickCount() + timeout_ms;
    bool passed = false;
    for (;;) {
        const uint64_t seen = platform::WaitEpoch();
        platform::ProcessMessages();
        const uint32_t now = GetTickCount();
        passed = Past(now, deadline);
        if (RxQueueCount >= expected || passed) break;
        // The socket's receive handler runs from the pump: wake when it has input.
        platform::WaitForEvents(seen, UntilPast(now, deadline));
    }
    if (passed) {
        missed = true;
        return 0;
    }
    uint32_t count = RxQueueCount.exchange(0);
    return AsResult(count);
}

int32_t WifiTransport::Flush(bool, uint32_t received) {
    // What the receive handler stored while a missed reply was let come is flushed too.
    const int32_t result =
        static_cast<int32_t>(std::min<int64_t>(int64_t(DiscardInput()) + received, INT32_MAX));
    // Without a socket too: what was counted into InBuffer is gone with it.
    RxQueueCount = 0;
    return result;
}

void WifiTransport::DropMissedReply() {
    // What the receive handler has not taken yet belongs to the missed reply too.
    // Received bytes are counted from the start of InBuffer again.
    LinkGuard g(LinkMutex());
    DiscardInput();
    RxQueueCount = 0;
}

bool WifiTransport::Intake(uint64_t& intake) {
    LinkGuard g(LinkMutex());
    intake = uint64_t(RxQueueCount) + WifiDroppedBytes.load();
    if (socket_) intake += uint64_t(std::max(socket_->Socket()->ReceiveLength(), 0));
    return true;
}

void WifiTransport::AwaitIntake(uint64_t, uint32_t ms, uint64_t seen) {
    platform::WaitForEvents(seen, ms);
}
