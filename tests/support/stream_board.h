// A measuring board that streams frames: each frame is a counter pattern that never
// holds 0xFF, closed by the frame end mark 0xFF 0xFF 0xFF, so that every byte of a
// collected stream can be checked against its offset.
#pragma once

#include "sim/converter.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

class StreamBoard : public Peer {
  public:
    enum class Pace {
        LinkRate,     // 200,000 bytes/s (2,000,000 baud, 8N1) on the platform clock
        AsFastAsRead, // the receive queue is kept topped up
    };
    static constexpr uint64_t kLinkBytesPerSecond = 200000;

    // frame_size counts the end mark; it is at least 4.
    explicit StreamBoard(Pace pace = Pace::LinkRate, uint32_t frame_size = 1000);

    uint32_t FrameSize() const { return frame_size_; }
    // The byte at stream offset `offset` (0 is the first byte sent).
    uint8_t ByteAt(uint64_t offset) const;
    // Fills out with the stream bytes from offset on.
    void Fill(uint8_t* out, size_t size, uint64_t offset) const;
    // Index of the first of data[0, size) that is not the stream byte at offset + index,
    // or size when all are.
    size_t Mismatch(const uint8_t* data, size_t size, uint64_t offset) const;

    // Streams from time now on; Stop, or a stop command from the driver, ends it.
    void Start(uint64_t now);
    void Stop();
    bool Streaming() const;
    // Ends the stream after this many bytes in all; 0 for no end.
    void SetLimit(uint64_t bytes);
    // Bytes handed to the converter so far.
    uint64_t Produced() const;
    // AsFastAsRead: the queue is refilled whenever fewer bytes than this wait.
    void SetQueueDepth(size_t bytes);

    void OnReceive(Converter& converter, const uint8_t* data, size_t size, uint64_t now) override;
    void OnPoll(Converter& converter, uint64_t now) override;
    uint64_t NextDue(uint64_t now) const override;

  private:
    void Produce(Converter& converter, uint64_t count, uint64_t now);

    const Pace pace_;
    const uint32_t frame_size_;
    mutable std::mutex mutex_;
    bool streaming_ = false;
    uint64_t start_ms_ = 0;
    uint64_t produced_ = 0;
    uint64_t limit_ = 0;
    size_t depth_ = 256 * 1024;
    std::vector<uint8_t> chunk_;
};

} // namespace sim
