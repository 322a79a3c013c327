/*
 * Passes input to the child as fast as its descriptor takes it and keeps the rest in child.input
 * for later flushInput calls. Bytes stay in order because new input is written directly only while
 * that queue is empty.
 */
#include <unistd.h>

#include <cerrno>

#include "child/child.h"

namespace corvel {
namespace {

// Writes from the front of `bytes` what the child takes now; the number of bytes taken, or
// nothing after a hard error.
std::optional<std::size_t> writeNow(int fd, Bytes bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + taken, bytes.size() - taken);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full descriptor is no error: the count so far is returned, possibly 0, and the
            // caller keeps the rest.
            break;
        } else {
            return std::nullopt;
        }
    }
    return taken;
}

}  // namespace

void writeInput(Child& child, Bytes bytes) {
    if (child.exitCode || child.writeFD < 0 || bytes.empty()) return;  // nobody will read it
    // Counts what was accepted here, including bytes that still wait in the queue.
    child.inputHandedOver += bytes.size();
    if (child.input.empty()) {
        std::optional<std::size_t> taken = writeNow(child.writeFD, bytes);
        if (!taken) return;
        bytes = bytes.subspan(*taken);
    }
    child.input.append(bytes);
}

void flushInput(Child& child) {
    if (child.exitCode || child.writeFD < 0) {
        child.input.clear();
        return;
    }
    if (child.input.empty()) return;
    // The queue is dropped on a hard error, so the same bytes are not tried again.
    std::optional<std::size_t> taken = writeNow(child.writeFD, child.input.bytes());
    if (!taken) {
        child.input.clear();
        return;
    }
    child.input.consume(*taken);
}

void closeInput(Child& child) {
    if (child.writeFD < 0) return;
    ::close(child.writeFD);
    // The -1 makes later calls return early, so a reused descriptor number is not written to or
    // closed by mistake.
    child.writeFD = -1;
    child.input.clear();
}

}  // namespace corvel
