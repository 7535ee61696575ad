// Client socket over TCP, in the shape the driver's Wi-Fi transport expects:
// an active flag, and a connected socket that sends, tells how many bytes wait and
// receives. Socket errors raise ESocketError after the socket has disconnected.
#pragma once

#include "platform/wait_handle.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// error_code: the socket library's error number (errno on POSIX), or the resolver's.
class ESocketError : public std::runtime_error {
  public:
    ESocketError(const std::string& message, int error_code)
        : std::runtime_error(message), error_code_(error_code) {}
    int ErrorCode() const { return error_code_; }

  private:
    int error_code_;
};

namespace platform {

// What a socket operation came to.
enum class SocketStatus {
    Ok,          // `bytes` moved; 0 on a receive: the end of the stream
    WouldBlock,  // nothing can move now
    Interrupted, // a signal came first: try again
    Failed,      // `message` says why
};

struct SocketResult {
    SocketStatus status = SocketStatus::Ok;
    size_t bytes = 0;
    // Failed: the socket library's error number and its text ("Broken pipe").
    int error_code = 0;
    std::string message;
};

// The connected byte stream under a TClientSocket: a stream socket, or anything in the
// process that behaves as one. No call blocks.
class SocketStream {
  public:
    // Closes the stream.
    virtual ~SocketStream() = default;
    // Bytes taken (WouldBlock: none fit now).
    virtual SocketResult Send(const void* data, size_t count) = 0;
    // Bytes waiting to be received.
    virtual int Waiting() = 0;
    // Bytes received (left waiting when `peek`); WouldBlock: nothing waits.
    virtual SocketResult Receive(void* data, size_t count, bool peek) = 0;
    // True when a receive would not give WouldBlock: bytes, the end of the stream or an
    // error wait.
    virtual bool Readable() = 0;
    // Sends nothing more: the peer receives to the end of the stream.
    virtual void ShutdownSend() {}
    // A handle that WaitForHandles finds readable whenever the stream is, or none: such a
    // stream calls platform::NotifyWaiters whenever something comes to receive.
    virtual WaitHandle Handle() const { return {}; }
};

// The two ends of a connected pair of the system's stream sockets, non-blocking. Throws
// ESocketError when the system gives none.
struct StreamPair {
    std::unique_ptr<SocketStream> first;
    std::unique_ptr<SocketStream> second;
};
StreamPair MakeSocketPair();

// A TCP connection, or why there is none.
struct Connection {
    std::unique_ptr<SocketStream> stream;
    int error_code = 0; // the socket library's or the resolver's error number
    std::string message;
};
// Connects to host:port within timeout_ms, with Nagle's algorithm off (frames are a few
// bytes each: they go at once). The stream never blocks.
Connection ConnectStream(const std::string& host, uint16_t port, uint32_t timeout_ms);

} // namespace platform

class TClientSocket;

// The connected socket of a TClientSocket.
class TCustomWinSocket {
  public:
    explicit TCustomWinSocket(TClientSocket& owner) : owner_(owner) {}
    // Bytes accepted; 0 when not connected; -1 when the send would block. Any other
    // error disconnects and raises ESocketError.
    int SendBuf(const void* data, int count);
    // Bytes waiting to be received; 0 when not connected.
    int ReceiveLength();
    // Receives up to count bytes; 0 when not connected or nothing waits. An error
    // disconnects and raises ESocketError.
    int ReceiveBuf(void* data, int count);
    bool Connected() const;

  private:
    TClientSocket& owner_;
};

class TClientSocket {
  public:
    TClientSocket();
    ~TClientSocket();
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    std::string Host = "127.0.0.1";
    uint16_t Port = 0;
    // Longest wait for the connection to be made.
    uint32_t ConnectTimeoutMs = 3000;

    // Connects to Host:Port (closing an earlier connection first); raises ESocketError
    // with a clear message when it cannot. The socket never blocks afterwards.
    void Open();
    // Takes over a connected stream made elsewhere, such as one end of a socket pair, as
    // Open would have left it (closing an earlier connection first), and closes it.
    void Adopt(std::unique_ptr<platform::SocketStream> stream);
    // Disconnects and clears the active flag. OnDisconnect is not called.
    void Close();
    // Set by Open, cleared by Close. It stays set when the peer closes the connection:
    // the socket is then no longer connected.
    bool Active() const;
    TCustomWinSocket* Socket() { return &socket_; }

    // Receive handler: run from the message pump whenever bytes wait on the socket,
    // and once when the peer has closed the connection.
    std::function<void(TClientSocket&)> OnRead;
    // Called when the connection ends other than by Close: the peer closed it, or an
    // error broke it.
    std::function<void(TClientSocket&)> OnDisconnect;
    // Called from the message pump when the receive handler raised ESocketError; the
    // error does not leave the pump.
    std::function<void(TClientSocket&, const ESocketError&)> OnError;

    // Text of the last socket error, empty when there was none.
    const std::string& LastError() const { return last_error_; }

  private:
    friend class TCustomWinSocket;
    void Pump();
    [[noreturn]] void Fail(const std::string& what, const platform::SocketResult& result);
    void Disconnect(bool notify);
    std::string Address() const;

    std::unique_ptr<platform::SocketStream> stream_;
    bool active_ = false;
    int pump_id_ = 0;
    std::string last_error_;
    TCustomWinSocket socket_;
};
