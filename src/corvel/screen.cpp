#include "corvel/screen.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

namespace corvel::tool {

Screen::Screen() : chunk_(PIPE_BUF) {
    fd_ = STDOUT_FILENO;
    terminal_ = ::isatty(STDOUT_FILENO) == 1;
    if (!terminal_) return;
    // A descriptor of our own: making the shared one non-blocking would change it for the
    // shell that started us as well.
    if (const char* name = ::ttyname(STDOUT_FILENO)) {
        ownFd_ = OwnedFd(::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (ownFd_.get() >= 0) {
            fd_ = ownFd_.get();
            chunk_ = SIZE_MAX;
        }
    }
}

void Screen::show(Bytes bytes) {
    modes_.feed(bytes);
    queue_.append(bytes);
}

bool Screen::flush() {
    while (!queue_.empty()) {
        ssize_t n = ::write(fd_, queue_.data(), std::min(queue_.size(), chunk_));
        if (n > 0) {
            queue_.consume(static_cast<std::size_t>(n));
            // A blocking descriptor is written once per wake-up: the next write could block.
            if (chunk_ != SIZE_MAX) return true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

void Screen::drain(int timeoutMs) {
    while (!queue_.empty()) {
        pollfd entry{fd_, POLLOUT, 0};
        int ready = platform::pollDescriptors(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (entry.revents & (POLLERR | POLLNVAL)) || !flush()) break;
    }
    queue_.clear();
}

void Screen::leave() {
    if (!terminal_) return;
    // CAN abandons a sequence the output left open, which would swallow what follows.
    if (!modes_.atSequenceBoundary()) queue_.append(std::uint8_t{0x18});
    ByteBuffer leaving = modes_.leaveSequence();
    queue_.append(leaving.bytes());
    ModeTracker afterLeaving = modes_;
    afterLeaving.feed(leaving.bytes());
    if (!afterLeaving.atLineStart()) queue_.append(asBytes("\r\n"));
}

void Screen::sayOnOwnLine(std::string_view line) {
    ByteBuffer text;
    if (!modes_.atSequenceBoundary()) text.append(std::uint8_t{0x18});
    if (!modes_.atLineStart()) text.append(asBytes("\r\n"));
    text.append(asBytes(line));
    text.append(asBytes("\r\n"));
    show(text.bytes());
}

void Screen::startOver() {
    leave();
    modes_ = ModeTracker();
}

void Screen::enter() {
    if (terminal_) queue_.append(modes_.enterSequence().bytes());
}

}  // namespace corvel::tool
