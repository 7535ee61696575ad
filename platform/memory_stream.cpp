#include "platform/memory_stream.h"

#include <algorithm>
#include <cstring>

int64_t TMemoryStream::Write(const void* data, int64_t count) {
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto at = static_cast<size_t>(position_);
    const auto n = static_cast<size_t>(count);
    if (at + n > data_.capacity()) data_.reserve(std::max(at + n, data_.capacity() * 2));
    // A position past the end leaves zeros between; what lies past the old end is
    // appended, not zeroed first.
    if (at > data_.size()) data_.resize(at);
    const size_t over = std::min(n, data_.size() - at);
    std::memcpy(data_.data() + at, bytes, over);
    data_.insert(data_.end(), bytes + over, bytes + n);
    position_ += count;
    return count;
}

int64_t TMemoryStream::Read(void* data, int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t size = static_cast<int64_t>(data_.size());
    int64_t n = std::clamp<int64_t>(std::min(count, size - position_), 0, count < 0 ? 0 : count);
    if (n > 0) std::memcpy(data, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::ReadAt(int64_t offset, void* data, int64_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t size = static_cast<int64_t>(data_.size());
    if (offset < 0 || count <= 0 || offset >= size) return 0;
    int64_t n = std::min(count, size - offset);
    std::memcpy(data, data_.data() + offset, static_cast<size_t>(n));
    return n;
}

int64_t TMemoryStream::Position() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

int64_t TMemoryStream::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(data_.size());
}

void TMemoryStream::SetPosition(int64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = std::max<int64_t>(position, 0);
}

void TMemoryStream::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.clear();
    position_ = 0;
}

std::vector<uint8_t> TMemoryStream::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}
