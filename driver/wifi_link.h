// Wi-Fi transport: attaching a client socket to the driver, and the receive handler
// that places what arrives in InBuffer for the reply wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class TClientSocket;
class TVAZEZ8;

// Bytes the receive handler took off the socket and dropped because InBuffer was full.
extern std::atomic<uint64_t> WifiDroppedBytes;

// Appends a received chunk to InBuffer at RxQueueCount and raises RxQueueCount by the
// bytes stored. What does not fit in InBuffer is dropped and counted in WifiDroppedBytes.
// Returns the count stored.
size_t AppendWifiChunk(const uint8_t* data, size_t size);

// The receive handler: takes the bytes waiting on the socket and appends them.
void ReceiveWifi(TClientSocket& socket);

// Selects the Wi-Fi transport over `socket` (not owned) and installs the receive handler.
// Received bytes are counted from the start of InBuffer.
void AttachWifiSocket(TVAZEZ8& drv, TClientSocket& socket);
// Removes the receive handler and goes back to the USB link. The socket stays open.
void DetachWifiSocket(TVAZEZ8& drv);
