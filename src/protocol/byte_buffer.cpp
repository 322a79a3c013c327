#include "protocol/byte_buffer.h"

namespace corvel {
namespace {
// An emptied buffer keeps storage up to this size for reuse; larger storage (left by a
// replay or a burst) is given back so that an idle session stays small.
constexpr std::size_t keptCapacity = std::size_t{256} * 1024;
}  // namespace

void ByteBuffer::append(Bytes bytes) {
    storage_.insert(storage_.end(), bytes.begin(), bytes.end());
}

void ByteBuffer::consume(std::size_t count) {
    start_ += count;
    if (start_ == storage_.size()) {
        if (storage_.capacity() > keptCapacity) {
            clear();
        } else {
            storage_.clear();
            start_ = 0;
        }
    } else if (start_ >= 4096 && start_ > storage_.size() / 2) {
        storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

void ByteBuffer::clear() {
    std::vector<std::uint8_t>().swap(storage_);
    start_ = 0;
}

}  // namespace corvel
