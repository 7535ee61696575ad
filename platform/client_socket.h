// Client socket over POSIX TCP, in the shape the driver's Wi-Fi transport expects:
// an active flag, and a connected socket that sends, tells how many bytes wait and
// receives. Socket errors raise ESocketError after the socket has disconnected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class ESocketError : public std::runtime_error {
  public:
    ESocketError(const std::string& message, int error_code)
        : std::runtime_error(message), error_code_(error_code) {}
    int ErrorCode() const { return error_code_; }

  private:
    int error_code_;
};

namespace platform {

// The connected byte stream under a TClientSocket: a stream socket, or anything in the
// process that behaves as one. No call blocks. Errors come back as negative errno values.
class SocketStream {
  public:
    // Closes the stream.
    virtual ~SocketStream() = default;
    // Bytes taken, or -errno (-EAGAIN: none fit now).
    virtual long Send(const void* data, size_t count) = 0;
    // Bytes waiting to be received.
    virtual int Waiting() = 0;
    // Bytes received (left waiting when `peek`), 0 at the end of the stream, or -errno
    // (-EAGAIN: nothing waits).
    virtual long Receive(void* data, size_t count, bool peek) = 0;
    // True when a receive would not fail with -EAGAIN: bytes, the end of the stream or
    // an error wait.
    virtual bool Readable() = 0;
    // A descriptor that polls readable whenever the stream is, or -1: such a stream
    // calls platform::NotifyWaiters whenever something comes to receive.
    virtual int Descriptor() const { return -1; }
};

// A connected stream socket as a SocketStream, which closes it.
std::unique_ptr<SocketStream> MakeDescriptorStream(int fd);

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
    // Takes over a connected stream socket made elsewhere, such as one end of a socket
    // pair, as Open would have left it (closing an earlier connection first). The
    // component makes it non-blocking and closes it.
    void Adopt(int fd);
    // The same for a stream of any kind.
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
    [[noreturn]] void Fail(const std::string& what, int error_code);
    void Disconnect(bool notify);
    std::string Address() const;

    std::unique_ptr<platform::SocketStream> stream_;
    bool active_ = false;
    int pump_id_ = 0;
    std::string last_error_;
    TCustomWinSocket socket_;
};
