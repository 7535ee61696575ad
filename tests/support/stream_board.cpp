/*
 * Computes a stream whose bytes depend on nothing but their offset, and hands it to a converter as
 * polls come in. Start turns streaming on, each OnPoll works out how many bytes the pace and the
 * limit allow, and Produce makes them with Fill and queues them. A checker can then recompute the
 * same bytes with ByteAt or Mismatch. One mutex guards the changing state, since the driver side
 * and the test may call from different threads.
 */
#include "tests/support/stream_board.h"

#include <algorithm>

namespace sim {

namespace {
// Looked for only in the first byte of each OnReceive call.
constexpr uint8_t kStopCodes[] = {0x0E, 0x15};
constexpr uint64_t kBytesPerMs = StreamBoard::kLinkBytesPerSecond / 1000;
} // namespace

// Four is the least that leaves one counter byte before the three of the end mark.
StreamBoard::StreamBoard(Pace pace, uint32_t frame_size)
    : pace_(pace), frame_size_(std::max<uint32_t>(frame_size, 4)) {}

// With frames of 1000, offset 1002 is frame 1, index 2, so 3; offset 997 is the first byte of an
// end mark. The modulo keeps counter bytes at 0 to 254.
uint8_t StreamBoard::ByteAt(uint64_t offset) const {
    uint64_t frame = offset / frame_size_;
    uint64_t index = offset % frame_size_;
    if (index + 3 >= frame_size_) return 0xFF;
    return static_cast<uint8_t>((frame + index) % 255);
}

// Gives the same bytes as ByteAt but steps the counter along instead of dividing for each byte, so
// a change to the pattern must be made in both.
void StreamBoard::Fill(uint8_t* out, size_t size, uint64_t offset) const {
    uint64_t frame = offset / frame_size_;
    uint32_t index = static_cast<uint32_t>(offset % frame_size_);
    uint32_t value = static_cast<uint32_t>((frame + index) % 255);
    const uint32_t payload = frame_size_ - 3;
    for (size_t i = 0; i < size; ++i) {
        out[i] = index < payload ? static_cast<uint8_t>(value) : 0xFF;
        if (++index == frame_size_) {
            index = 0;
            ++frame;
            value = static_cast<uint32_t>(frame % 255);
        } else if (++value == 255) {
            value = 0;
        }
    }
}

size_t StreamBoard::Mismatch(const uint8_t* data, size_t size, uint64_t offset) const {
    uint8_t expected[4096];
    for (size_t done = 0; done < size;) {
        size_t n = std::min(size - done, sizeof expected);
        Fill(expected, n, offset + done);
        auto diff = std::mismatch(data + done, data + done + n, expected);
        if (diff.first != data + done + n) return done + size_t(diff.first - (data + done));
        done += n;
    }
    return size;
}

// Example: with 1000 bytes produced, a start at 50 ms sets start_ms_ to 45, so OnPoll finds 5 *
// 200 = 1000 bytes due and sends nothing at once.
void StreamBoard::Start(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = true;
    // At the link rate, bytes already sent count as sent earlier on.
    start_ms_ = now - std::min(now, produced_ / kBytesPerMs);
}

void StreamBoard::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
}

bool StreamBoard::Streaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

void StreamBoard::SetLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = bytes;
}

uint64_t StreamBoard::Produced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return produced_;
}

void StreamBoard::SetQueueDepth(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    depth_ = std::max<size_t>(bytes, 1);
}

void StreamBoard::OnReceive(Converter& /*converter*/, const uint8_t* data, size_t size,
                            uint64_t /*now*/) {
    if (size == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(std::begin(kStopCodes), std::end(kStopCodes), data[0]) != std::end(kStopCodes))
        streaming_ = false;
}

void StreamBoard::OnPoll(Converter& converter, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_) return;
    uint64_t count = 0;
    if (pace_ == Pace::LinkRate) {
        uint64_t due = (now - std::min(now, start_ms_)) * kBytesPerMs;
        count = due > produced_ ? due - produced_ : 0;
    } else if (converter.RxPending() < depth_) {
        // Adds a whole depth and not just what is lacking, so the queue can reach almost twice
        // depth_.
        count = depth_;
    }
    // The inner min keeps the subtraction from wrapping when the limit was set below what is
    // already produced.
    if (limit_ != 0) count = std::min(count, limit_ - std::min(limit_, produced_));
    if (count > 0) Produce(converter, count, now);
    if (limit_ != 0 && produced_ >= limit_) streaming_ = false;
}

uint64_t StreamBoard::NextDue(uint64_t now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_ || (limit_ != 0 && produced_ >= limit_)) return kNoneDue;
    // At the link rate a millisecond's worth comes each millisecond. As fast as read,
    // the queue is topped up by the poll that comes with each read: nothing is due
    // before the next read.
    return pace_ == Pace::LinkRate ? now + 1 : kNoneDue;
}

// Called with mutex_ held, so it must not call the public methods that lock it. The offset of the
// next byte is produced_, which moves on only after the bytes are queued.
void StreamBoard::Produce(Converter& converter, uint64_t count, uint64_t now) {
    chunk_.resize(static_cast<size_t>(count));
    Fill(chunk_.data(), chunk_.size(), produced_);
    converter.QueueRx(chunk_.data(), chunk_.size(), now);
    produced_ += count;
}

} // namespace sim
