// Serves a simulated board over TCP on the loopback interface, from its own thread and
// on the real clock: what a client sends goes to the peer, and what the peer queues on
// its private converter goes back to the client when it is due. One client at a time.
#pragma once

#include "platform/client_socket.h"
#include "platform/clock.h"
#include "platform/server_socket.h"
#include "platform/wait_handle.h"
#include "sim/converter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class TcpBoardServer {
  public:
    enum class Mode {
        Listen, // accept clients and serve the peer
        Refuse, // hold a port without listening: every connection is refused
        Stall,  // listen with a full accept queue and never accept: connections hang
    };

    explicit TcpBoardServer(std::shared_ptr<Peer> peer, Mode mode = Mode::Listen);
    ~TcpBoardServer();
    TcpBoardServer(const TcpBoardServer&) = delete;
    TcpBoardServer& operator=(const TcpBoardServer&) = delete;

    // The port on 127.0.0.1.
    uint16_t Port() const { return port_; }
    // Closes the connection and ends the thread; returns within a few milliseconds.
    void Stop();

    // Faults. Closes the connection once `bytes` more bytes have been sent to the client,
    // whatever else is queued.
    void CloseAfter(size_t bytes);
    // Sends `bytes` unsolicited bytes of `value` to the client, ahead of any reply.
    void Flood(size_t bytes, uint8_t value = 0x55);

    // Everything received from clients, in order.
    std::vector<uint8_t> Received() const;
    // Bytes sent to clients so far.
    size_t Sent() const;
    // Connections accepted so far.
    size_t Connections() const;
    bool ClientConnected() const;
    // Waits until at least `count` bytes have been received; false after timeout_ms.
    bool WaitReceived(size_t count, uint32_t timeout_ms) const;
    // Runs fn with the server's lock held, so that a test may look at or change the
    // peer while the thread runs.
    void WithPeer(const std::function<void()>& fn);

  private:
    void Run();
    void Accept();
    void ReadClient(uint64_t now);
    void WriteClient();
    void CloseClient();

    std::shared_ptr<Peer> peer_;
    Converter line_; // the peer's side of the connection
    platform::RealClock clock_;
    platform::LoopbackListener listener_;
    std::unique_ptr<platform::WakeSignal> wake_;
    std::unique_ptr<platform::SocketStream> client_;
    // Connections that keep a stalled accept queue full.
    std::vector<std::unique_ptr<platform::SocketStream>> fillers_;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable received_cv_;
    std::vector<uint8_t> received_;
    std::vector<uint8_t> out_; // due bytes not yet sent
    size_t out_pos_ = 0;
    size_t sent_ = 0;
    size_t connections_ = 0;
    bool close_armed_ = false;
    size_t close_budget_ = 0;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace sim
