// A connection that never leaves the process, for the Wi-Fi script: the driver's end is
// a platform::SocketStream for TClientSocket, the board's end is served from the message
// pump. Both behave as the ends of an AF_UNIX SOCK_STREAM pair do for what the script
// does with them: sends, receives, a shutdown of the board's sending side, and a close,
// which resets the connection when the closing end leaves input unread. Both ends are
// used from one thread.
#pragma once

#include "platform/client_socket.h"

#include <cstddef>
#include <memory>

namespace fuzz {

// The board's end of a connection; closed when destroyed.
class BoardSocket {
  public:
    virtual ~BoardSocket() = default;
    // Bytes taken, or -errno (-EAGAIN: none fit now).
    virtual long Send(const void* data, size_t count) = 0;
    // Bytes received, 0 at the end of the stream, or -errno (-EAGAIN: nothing waits).
    virtual long Receive(void* data, size_t count) = 0;
    // The board sends nothing more: the driver's end reads to the end of the stream.
    virtual void ShutdownWrite() = 0;
};

// A system socket's stream (one end of platform::MakeSocketPair) as the board's end.
std::unique_ptr<BoardSocket> MakeStreamBoardSocket(std::unique_ptr<platform::SocketStream> stream);

struct MemoryConnection {
    std::unique_ptr<platform::SocketStream> driver;
    std::unique_ptr<BoardSocket> board;
};

// What one direction holds unread before a send takes no more: as much as a socket pair
// holds when large pieces are sent (the kernel counts small pieces at more than their size).
constexpr size_t kMemorySocketCapacity = 212992;

// A new connection. Whatever comes for the driver's end to receive wakes the waits
// (platform::NotifyWaiters).
MemoryConnection ConnectInMemory();

} // namespace fuzz
