#include "driver/wifi_link.h"

#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/client_socket.h"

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
