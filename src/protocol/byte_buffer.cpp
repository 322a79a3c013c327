#include "protocol/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvel {
namespace {
// An emptied buffer keeps storage up to this size for reuse; larger storage (left by a
// replay or a burst) is given back so that an idle session stays small.
constexpr std::size_t keptCapacity = std::size_t{256} * 1024;
}  // namespace

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    if (this != &other) {
        ByteBuffer copy(other);
        swap(copy);
    }
    return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    ByteBuffer taken(std::move(other));
    swap(taken);
    return *this;
}

void ByteBuffer::swap(ByteBuffer& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(capacity_, other.capacity_);
    std::swap(start_, other.start_);
    std::swap(end_, other.end_);
}

std::unique_ptr<std::uint8_t[]> ByteBuffer::moveTo(std::size_t capacity) {
    // Left unwritten (make_unique would zero it): every byte is written before it is read.
    std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[capacity]);
    if (!empty()) std::memcpy(storage.get(), data(), size());
    std::swap(storage_, storage);
    capacity_ = capacity;
    end_ = size();
    start_ = 0;
    return storage;
}

std::unique_ptr<std::uint8_t[]> ByteBuffer::makeRoom(std::size_t count) {
    if (capacity_ - end_ >= count) return nullptr;
    return moveTo(std::max(size() + count, 2 * capacity_));
}

std::span<std::uint8_t> ByteBuffer::extend(std::size_t count) {
    makeRoom(count);
    end_ += count;
    return {storage_.get() + end_ - count, count};
}

void ByteBuffer::append(Bytes bytes) {
    if (bytes.empty()) return;
    std::unique_ptr<std::uint8_t[]> replaced = makeRoom(bytes.size());  // `bytes` may lie in it
    std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void ByteBuffer::append(ByteBuffer&& other) {
    if (empty()) {
        *this = std::move(other);
    } else {
        append(other.bytes());
        other.clear();
    }
}

void ByteBuffer::reserve(std::size_t count) {
    if (capacity_ - end_ < count) moveTo(size() + count);
}

void ByteBuffer::consume(std::size_t count) {
    start_ += count;
    if (start_ == end_) {
        if (capacity_ > keptCapacity) {
            clear();
        } else {
            start_ = end_ = 0;
        }
    } else if (start_ >= 4096 && start_ > end_ / 2) {
        std::memmove(storage_.get(), data(), size());
        end_ = size();
        start_ = 0;
    }
}

void ByteBuffer::clear() {
    storage_.reset();
    capacity_ = start_ = end_ = 0;
}

}  // namespace corvel
