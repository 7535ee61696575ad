/*
 * Stores a byte stream in fixed-size chunks, with size_ marking how much of them is content. The
 * public calls take the mutex and work out the range, then leave the copying to PutLocked and
 * GetLocked, which split it at chunk borders. Write and Read share one position, while ReadAt
 * leaves it alone.
 */
#include "platform/memory_stream.h"

#include <algorithm>
#include <cstring>

// The caller holds the mutex and updates size_ itself.
void TMemoryStream::PutLocked(size_t at, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        const size_t index = at / kChunkBytes;
        const size_t offset = at % kChunkBytes;
        while (chunks_.size() <= index)
            chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes));
        // Stops at the chunk's end: 10 bytes at 65530 go as 6 into chunk 0, then 4 at the start of
        // chunk 1.
        const size_t piece = std::min(n, kChunkBytes - offset);
        if (bytes) {
            std::memcpy(chunks_[index].get() + offset, bytes, piece);
            bytes += piece;
        } else {
            std::memset(chunks_[index].get() + offset, 0, piece);
        }
        at += piece;
        n -= piece;
    }
}

// Checks no bounds: the caller holds the mutex and keeps at + n within size_, so that each chunk
// touched exists.
void TMemoryStream::GetLocked(size_t at, uint8_t* out, size_t n) const {
    while (n > 0) {
        const size_t offset = at % kChunkBytes;
        const size_t piece = std::min(n, kChunkBytes - offset);
        std::memcpy(out, chunks_[at / kChunkBytes].get() + offset, piece);
        out += piece;
        at += piece;
        n -= piece;
    }
}

int64_t TMemoryStream::Write(const void* data, int64_t count) {
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = static_cast<size_t>(position_);
    const auto n = static_cast<size_t>(count);
    // A position past the end leaves zeros between.
    if (at > size_) PutLocked(size_, nullptr, at - size_);
    PutLocked(at, static_cast<const uint8_t*>(data), n);
    size_ = std::max(size_, at + n);
    position_ += count;
    return count;
}

int64_t TMemoryStream::Read(void* data, int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t size = static_cast<int64_t>(size_);
    // A position past the end makes size - position_ negative, which the clamp turns into 0; a
    // negative count also reads nothing.
    int64_t n = std::clamp<int64_t>(std::min(count, size - position_), 0, count < 0 ? 0 : count);
    if (n > 0)
        GetLocked(static_cast<size_t>(position_), static_cast<uint8_t*>(data),
                  static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::ReadAt(int64_t offset, void* data, int64_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t size = static_cast<int64_t>(size_);
    if (offset < 0 || count <= 0 || offset >= size) return 0;
    int64_t n = std::min(count, size - offset);
    GetLocked(static_cast<size_t>(offset), static_cast<uint8_t*>(data), static_cast<size_t>(n));
    return n;
}

int64_t TMemoryStream::Position() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

int64_t TMemoryStream::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(size_);
}

void TMemoryStream::SetPosition(int64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = std::max<int64_t>(position, 0);
}

void TMemoryStream::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The chunks keep their old bytes, but these stay out of reach: reads stop at size_, and Write
    // zeroes a gap before size_ grows over it.
    size_ = 0;
    position_ = 0;
}

std::vector<uint8_t> TMemoryStream::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> out(size_);
    GetLocked(0, out.data(), size_);
    return out;
}
