#pragma once

// The local terminal while a client is attached: raw mode that is always restored, and the
// signals that matter to an attached client delivered through a pipe to its poll loop.

#include <termios.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace corvel::tool {

// Puts standard input's terminal in raw mode; the destructor, and the signal path below,
// restore the original settings.
class RawMode {
public:
    RawMode();
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    bool active() const { return active_; }
    void restore();

private:
    bool active_ = false;
};

// SIGWINCH, SIGINT, SIGTERM and SIGHUP written as one byte each to a pipe that the client
// polls. A terminating signal also restores the terminal at once, in the handler, so that
// a client ended from outside never leaves it raw.
class SignalPipe {
public:
    SignalPipe();
    ~SignalPipe();
    int fd() const;
    // The next signal that arrived, if any.
    std::optional<int> next();
};

// The window size of standard input's (or else standard output's) terminal.
std::optional<std::pair<std::uint16_t, std::uint16_t>> localWindowSize();

}  // namespace corvel::tool
