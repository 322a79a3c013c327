#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "protocol/byte_buffer.h"

namespace corvel {

// The most recent output of the child, replayed to every client that attaches.
// Storage grows with the output up to `limit` bytes and is then reused as a ring, so an
// append costs in proportion to its own size and memory never exceeds the limit.
class RingBuffer {
public:
    explicit RingBuffer(std::size_t limit) : limit_(limit) {}

    // Appends the bytes; when more than `limit` bytes are held, the oldest are dropped.
    void append(Bytes bytes);

    // The kept bytes as at most two stretches, oldest first.
    std::array<Bytes, 2> segments() const;
    // The oldest `count` bytes (at most size()), as at most two stretches.
    std::array<Bytes, 2> oldest(std::size_t count) const;
    // The kept bytes in one buffer, oldest first.
    ByteBuffer contents() const;

    std::size_t size() const { return storage_.size(); }
    bool empty() const { return storage_.empty(); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::vector<std::uint8_t> storage_;
    // Once storage is full, the index of the oldest byte, which is where the next byte goes.
    std::size_t oldest_ = 0;
};

}  // namespace corvel
