// The serving side of TCP on the loopback interface: a listening socket whose
// connections come as SocketStreams, for a simulated board's server.
#pragma once

#include "platform/client_socket.h"
#include "platform/wait_handle.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class LoopbackListener {
  public:
    LoopbackListener() = default;
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Binds a TCP socket to 127.0.0.1 on a port the system chooses. False, with the step
    // that failed and the system's reason in `why` ("bind: Address in use"), when it
    // cannot.
    bool Bind(std::string& why);
    // Accepts connections from now on, `backlog` of them waiting at most (0: one).
    bool Listen(int backlog, std::string& why);
    uint16_t Port() const { return port_; }
    // Readable while a connection waits to be accepted.
    WaitHandle Handle() const { return handle_; }
    // A waiting connection, non-blocking with Nagle's algorithm off, or nullptr.
    std::unique_ptr<SocketStream> Accept();
    void Close();

  private:
    WaitHandle handle_;
    uint16_t port_ = 0;
};

// Starts a connection to 127.0.0.1:port without waiting for it: while it is held, it
// takes its place in that listener's queue. nullptr when the system gives no socket.
std::unique_ptr<SocketStream> BeginLoopbackConnect(uint16_t port);

} // namespace platform
