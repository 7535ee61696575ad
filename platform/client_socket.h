// Client socket over POSIX TCP, in the shape the driver's Wi-Fi transport expects:
// an active flag, and a connected socket that sends, tells how many bytes wait and
// receives. Socket errors raise ESocketError after the socket has disconnected.
#pragma once

#include <cstdint>
#include <functional>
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

    int fd_ = -1;
    bool active_ = false;
    int pump_id_ = 0;
    std::string last_error_;
    TCustomWinSocket socket_;
};
