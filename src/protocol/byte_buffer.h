#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvel {

using Bytes = std::span<const std::uint8_t>;

inline Bytes asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A queue of bytes: append at the back, consume from the front. Consuming moves an offset
// instead of the remaining bytes; the storage is compacted only once the consumed prefix
// outweighs what is left, so each byte is moved a bounded number of times.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(Bytes bytes) { append(bytes); }

    void append(Bytes bytes);
    void append(std::uint8_t byte) { storage_.push_back(byte); }
    // Makes room for `count` more bytes without a further allocation.
    void reserve(std::size_t count) { storage_.reserve(storage_.size() + count); }
    // Removes the first `count` bytes; `count` must not exceed size().
    void consume(std::size_t count);
    // Empties the buffer and gives its storage back.
    void clear();

    std::size_t size() const { return storage_.size() - start_; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return storage_.data() + start_; }
    Bytes bytes() const { return {data(), size()}; }
    std::uint8_t operator[](std::size_t i) const { return storage_[start_ + i]; }
    std::string_view text() const {
        return {reinterpret_cast<const char*>(data()), size()};
    }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t start_ = 0;
};

}  // namespace corvel
