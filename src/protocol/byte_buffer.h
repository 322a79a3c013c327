#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace corvel {

using Bytes = std::span<const std::uint8_t>;

inline Bytes asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A queue of bytes: append at the back, consume from the front. Consuming moves an offset
// instead of the remaining bytes; the storage is compacted only once the consumed prefix
// outweighs what is left, so each byte is moved a bounded number of times. New storage is
// left unwritten until bytes are put there, so a read can fill room in place (extend).
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(Bytes bytes) { append(bytes); }
    ByteBuffer(const ByteBuffer& other) { append(other.bytes()); }
    ByteBuffer& operator=(const ByteBuffer& other);
    // A buffer moved from is empty, ready for reuse.
    ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;

    void append(Bytes bytes);
    void append(std::uint8_t byte) { append(Bytes(&byte, 1)); }
    // Appends `other`'s bytes, taking its storage over instead of copying when this buffer
    // is empty (a replay is one frame of up to 1.5 MiB); `other` is left empty.
    void append(ByteBuffer&& other);
    // `count` more bytes at the back, unwritten, for a read to fill in place; what it did not
    // fill is given back with dropBack.
    std::span<std::uint8_t> extend(std::size_t count);
    void dropBack(std::size_t count) { end_ -= count; }
    // Makes room for `count` more bytes without a further allocation.
    void reserve(std::size_t count);
    // Removes the first `count` bytes; `count` must not exceed size().
    void consume(std::size_t count);
    // Empties the buffer and gives its storage back.
    void clear();

    std::size_t size() const { return end_ - start_; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return storage_.get() + start_; }
    Bytes bytes() const { return {data(), size()}; }
    std::uint8_t operator[](std::size_t i) const { return storage_[start_ + i]; }
    std::string_view text() const {
        return {reinterpret_cast<const char*>(data()), size()};
    }

private:
    void swap(ByteBuffer& other) noexcept;
    // Room for `count` more bytes at the back. Gives the storage it replaced, if it did, for
    // the caller to keep while bytes that may lie in it are still to be copied.
    std::unique_ptr<std::uint8_t[]> makeRoom(std::size_t count);
    // New storage of `capacity` bytes holding what is left, at its front; gives the old.
    std::unique_ptr<std::uint8_t[]> moveTo(std::size_t capacity);

    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;  // the consumed prefix
    std::size_t end_ = 0;
};

}  // namespace corvel
