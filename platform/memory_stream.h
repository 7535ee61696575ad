// Growable byte stream with a position and a size. Every call is atomic with
// respect to the others, so one thread may append while another reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TMemoryStream {
  public:
    // Writes count bytes at the position, growing the stream as needed; the position
    // advances by count. Returns count.
    int64_t Write(const void* data, int64_t count);
    // Reads up to count bytes from the position; the position advances by what was read.
    int64_t Read(void* data, int64_t count);
    // Copies up to count bytes starting at offset, without moving the position.
    int64_t ReadAt(int64_t offset, void* data, int64_t count) const;
    int64_t Position() const;
    int64_t Size() const;
    // Moves the position; it may lie past the end, where the next write extends the stream.
    void SetPosition(int64_t position);
    // Size 0, position 0; keeps the capacity.
    void Clear();
    // Copy of the whole content.
    std::vector<uint8_t> Bytes() const;

    // The content lies in pieces of this size, so that a growing stream never moves
    // what it holds.
    static constexpr size_t kChunkBytes = 64 * 1024;

  private:
    // Copies n bytes to `at` on (zeros when bytes is null), adding pieces as needed.
    void PutLocked(size_t at, const uint8_t* bytes, size_t n);
    void GetLocked(size_t at, uint8_t* out, size_t n) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    size_t size_ = 0;
    int64_t position_ = 0;
};
