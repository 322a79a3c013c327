#pragma once

// The terminal an attached client runs in, as its relay uses it: keys to read, a screen to
// write to, standard error, the window's size and the terminal's mode. `ProcessConsole` is
// this process's standard descriptors; a test gives one that records what was written and
// hands out keys it was given.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvel/terminal.h"
#include "protocol/byte_buffer.h"
#include "system/io.h"
#include "term/replay.h"

namespace corvel::tool {

class Console {
public:
    virtual ~Console() = default;

    // Keys: a descriptor that polls readable when some are there (-1: none), and a read(2)
    // of them, errno and all.
    virtual int keysFd() const = 0;
    virtual ssize_t readKeys(std::span<std::uint8_t> into) = 0;

    // The screen (standard output): whether it is a terminal, a descriptor that polls
    // writable when it has room, and a write(2) to it.
    virtual bool screenIsTerminal() const = 0;
    virtual int screenFd() const = 0;
    virtual ssize_t writeScreen(Bytes bytes) = 0;
    // The most bytes one write may be given: a blocking screen gets no more than fits at once.
    virtual std::size_t screenWriteLimit() const = 0;

    // Standard error: the session's own (a pipe session's), and corvel's messages.
    virtual void writeErrors(Bytes bytes) = 0;
    virtual bool errorsAreTerminal() const = 0;
    virtual void tell(const std::string& line) = 0;

    virtual std::optional<WindowSize> windowSize() const = 0;

    // The terminal's mode while attached (`TerminalMode`): whether keys come from a terminal,
    // its style, and leaving it and entering it again around a stop.
    virtual bool interactive() const = 0;
    virtual TerminalMode::Style style() const = 0;
    virtual void enterMode() = 0;
    virtual void restoreMode() = 0;
};

// Standard input, output and error, in `mode`. A terminal on standard output is written
// through a descriptor of its own, opened anew so that it can be non-blocking.
class ProcessConsole final : public Console {
public:
    explicit ProcessConsole(TerminalMode& mode);

    int keysFd() const override;
    ssize_t readKeys(std::span<std::uint8_t> into) override;
    bool screenIsTerminal() const override { return screenIsTerminal_; }
    int screenFd() const override { return screenFd_; }
    ssize_t writeScreen(Bytes bytes) override;
    std::size_t screenWriteLimit() const override { return screenWriteLimit_; }
    void writeErrors(Bytes bytes) override;
    bool errorsAreTerminal() const override;
    void tell(const std::string& line) override;
    std::optional<WindowSize> windowSize() const override;
    bool interactive() const override { return mode_.interactive(); }
    TerminalMode::Style style() const override { return mode_.style(); }
    void enterMode() override { mode_.enter(); }
    void restoreMode() override { mode_.restore(); }

private:
    TerminalMode& mode_;
    bool screenIsTerminal_ = false;
    OwnedFd ownScreenFd_;
    int screenFd_ = -1;
    std::size_t screenWriteLimit_;
};

}  // namespace corvel::tool
