#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/byte_buffer.h"

namespace corvel {

// send() that fails with EPIPE instead of raising SIGPIPE when the peer has gone.
ssize_t sendNoSignal(int fd, const void* data, std::size_t length);

// sendNoSignal for several stretches of memory in one call (sendmsg).
ssize_t sendPiecesNoSignal(int fd, const iovec* pieces, int count);

// Writes one message to standard error in a single write, so it is never interleaved.
void writeMessage(std::string_view message);

// read() that repeats when a signal interrupted it; otherwise returns what read() returned.
ssize_t readRetrying(int fd, void* buffer, std::size_t length);

// Writes every byte to a blocking descriptor, waiting 1 ms whenever it is not ready.
// False after a hard error (errno tells which); sockets are written without SIGPIPE.
bool writeAll(int fd, Bytes bytes);

// What reading a small file found: its whole content, or why there is none.
struct SmallFile {
    std::optional<std::string> text;
    std::string problem;   // in words, when there is no text: "no such file", "not a regular file"...
    bool missing = false;  // nothing is at the path
};

// Reads a small file that a session's processes keep, such as a status file, trusting
// nothing about what is at the path: it is never followed as a symbolic link, never waited
// on (a FIFO), taken only when it is a regular file, and refused when it holds more than
// `limit` bytes (a link to /dev/zero or a runaway file).
SmallFile readSmallFile(const std::string& path, std::size_t limit);

// readSmallFile's text alone, with the limit of a status file.
constexpr std::size_t smallFileLimit = std::size_t{64} * 1024;
std::optional<std::string> readFileText(const std::string& path);

// `path` made absolute against the current directory; unchanged when that cannot be read.
std::string absolutePath(const std::string& path);

bool setNonBlocking(int fd, bool nonBlocking);

// A moment that a loop waits until, in the form poll(2) takes: the milliseconds left, never
// below 0.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds within) : at_(std::chrono::steady_clock::now() + within) {}
    int msLeft() const;
    bool passed() const { return std::chrono::steady_clock::now() >= at_; }

private:
    std::chrono::steady_clock::time_point at_;
};

// Owns one descriptor until it is released into longer-lived state.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_;
};

}  // namespace corvel
