/*
 * Keeps the newest bytes of a stream in a vector that fills up to the limit and is then
 * overwritten in a circle. oldest_ stays 0 until the vector is full, so segments can cut there in
 * both phases, and oldest and contents build on it. The stretches returned are views into
 * storage_, so they must be used before the next append.
 */
#include "record/history.h"

#include <algorithm>

namespace corvel {

void RingBuffer::append(Bytes bytes) {
    if (limit_ == 0) return;
    if (bytes.size() >= limit_) {
        bytes = bytes.last(limit_);
        storage_.assign(bytes.begin(), bytes.end());
        oldest_ = 0;
        return;
    }
    if (storage_.size() < limit_) {
        std::size_t fits = std::min(bytes.size(), limit_ - storage_.size());
        if (storage_.size() + fits > storage_.capacity()) {
            // Grow geometrically, but never beyond the limit.
            storage_.reserve(std::min(limit_, std::max(storage_.size() + fits, 2 * storage_.capacity())));
        }
        storage_.insert(storage_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fits));
        bytes = bytes.subspan(fits);
    }
    while (!bytes.empty()) {
        // A run stops at the end of storage. With limit 8 and oldest_ 6, five bytes go to 6 and 7,
        // then to 0 to 2, leaving oldest_ at 3.
        std::size_t run = std::min(bytes.size(), limit_ - oldest_);
        std::copy_n(bytes.begin(), run, storage_.begin() + static_cast<std::ptrdiff_t>(oldest_));
        oldest_ = (oldest_ + run) % limit_;
        bytes = bytes.subspan(run);
    }
}

std::array<Bytes, 2> RingBuffer::segments() const {
    Bytes all(storage_);
    return {all.subspan(oldest_), all.first(oldest_)};
}

std::array<Bytes, 2> RingBuffer::oldest(std::size_t count) const {
    auto [older, newer] = segments();
    count = std::min(count, size());
    if (count <= older.size()) return {older.first(count), Bytes{}};
    return {older, newer.first(count - older.size())};
}

ByteBuffer RingBuffer::contents() const {
    ByteBuffer out;
    for (Bytes segment : segments()) out.append(segment);
    return out;
}

}  // namespace corvel
