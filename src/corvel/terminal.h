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
    RawMode() { enter(); }
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    // Standard input is a terminal, now or before in raw mode.
    bool interactive() const { return interactive_; }
    void enter();
    void restore();

private:
    bool interactive_ = false;
    bool active_ = false;
};

// SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGTSTP and SIGCONT written as one byte each to a pipe
// that the client polls. A terminating signal also restores the terminal settings at once,
// in the handler, so that a client ended from outside never leaves them raw.
class SignalPipe {
public:
    SignalPipe();
    ~SignalPipe();
    int fd() const;
    // The next signal that arrived, if any.
    std::optional<int> next();
    // Stops the process as SIGTSTP would have; returns once it is continued.
    static void stopProcess();
};

// The window size of standard input's (or else standard output's) terminal.
std::optional<std::pair<std::uint16_t, std::uint16_t>> localWindowSize();

}  // namespace corvel::tool
