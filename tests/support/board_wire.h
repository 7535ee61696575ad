// Wires the serial side of a stand-in chip to a simulated peer (a board, or an echo):
// what the host writes reaches the peer, and what the peer queues on its converter
// reaches the chip when it is due. Shared by the tests and the benchmark.
#pragma once

#include "platform/clock.h"
#include "sim/converter.h"
#include "tests/backends/usbstub/usbstub.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ftdi_test {

// Sends every byte straight back.
class EchoPeer : public sim::Peer {
  public:
    void OnReceive(sim::Converter& c, const uint8_t* data, size_t size, uint64_t now) override {
        c.QueueRx(data, size, now);
    }
};

class BoardWire {
  public:
    BoardWire(int chip, std::shared_ptr<sim::Peer> peer) : chip_(chip), state_(new State) {
        state_->peer = std::move(peer);
        auto s = state_;
        usbstub::SetWire(chip, {
                                   [s](const uint8_t* data, size_t size) {
                                       std::function<bool(const uint8_t*, size_t)> hook;
                                       {
                                           std::lock_guard<std::mutex> lock(s->mutex);
                                           hook = s->before_peer;
                                       }
                                       if (hook && !hook(data, size)) return;
                                       std::lock_guard<std::mutex> lock(s->mutex);
                                       s->converter.written.insert(s->converter.written.end(), data,
                                                                   data + size);
                                       if (s->peer)
                                           s->peer->OnReceive(s->converter, data, size,
                                                              platform::NowMs());
                                   },
                                   [s](uint8_t* out, size_t max) {
                                       std::lock_guard<std::mutex> lock(s->mutex);
                                       uint64_t now = platform::NowMs();
                                       if (s->peer) s->peer->OnPoll(s->converter, now);
                                       return s->converter.TakeRx(out, max, now);
                                   },
                               });
    }
    ~BoardWire() { usbstub::SetWire(chip_, {}); }
    BoardWire(const BoardWire&) = delete;
    BoardWire& operator=(const BoardWire&) = delete;

    // Runs before the peer sees each chunk the host wrote, without the wire's lock;
    // returning false keeps the chunk from the peer.
    void BeforePeer(std::function<bool(const uint8_t*, size_t)> hook) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->before_peer = std::move(hook);
    }
    // Bytes from the far end, due now.
    void Queue(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->converter.QueueRx(bytes, platform::NowMs());
    }
    std::vector<uint8_t> Written() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->converter.written;
    }
    int chip() const { return chip_; }

  private:
    struct State {
        std::mutex mutex;
        sim::Converter converter;
        std::shared_ptr<sim::Peer> peer;
        std::function<bool(const uint8_t*, size_t)> before_peer;
    };
    int chip_;
    std::shared_ptr<State> state_;
};

} // namespace ftdi_test
