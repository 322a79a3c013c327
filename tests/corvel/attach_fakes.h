#pragma once

// Stand-ins for the attached client's seams: a terminal that keeps what was written to it and
// a clock that moves only when waited on or told to; and a link whose frames the test reads
// back. Nothing here waits.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/session_link.h"
#include "corvel/console.h"
#include "corvel/loop_clock.h"
#include "corvel/screen.h"
#include "platform/platform.h"

namespace corvel::tool::testing {

inline std::string text(Bytes bytes) { return std::string(bytes.begin(), bytes.end()); }

class FakeConsole final : public Console {
public:
    // A descriptor number the fake clock's wait reports writable; never polled for real.
    static constexpr int screenDescriptor = 1000;

    int keysFd() const override { return -1; }
    ssize_t readKeys(std::span<std::uint8_t>) override { return 0; }
    bool screenIsTerminal() const override { return terminal; }
    int screenFd() const override { return screenDescriptor; }
    ssize_t writeScreen(Bytes bytes) override {
        written.append(bytes.begin(), bytes.end());
        return static_cast<ssize_t>(bytes.size());
    }
    std::size_t screenWriteLimit() const override { return SIZE_MAX; }
    void writeErrors(Bytes bytes) override { errors.append(bytes.begin(), bytes.end()); }
    bool errorsAreTerminal() const override { return terminal; }
    void tell(const std::string& line) override { told.push_back(line); }
    std::optional<WindowSize> windowSize() const override { return window; }
    bool interactive() const override { return terminal; }
    TerminalMode::Style style() const override { return TerminalMode::Style::raw; }
    void enterMode() override {}
    void restoreMode() override {}

    bool terminal = true;
    std::optional<WindowSize> window = WindowSize{24, 80};
    std::string written;  // what reached the screen
    std::string errors;   // what reached standard error
    std::vector<std::string> told;
};

class FakeClock final : public LoopClock {
public:
    Clock::time_point now() const override { return at; }
    InputLedger::Clock::time_point wallNow() const override { return wall; }
    // A writable entry (the fake screen) is ready at once; otherwise the whole time-out passes.
    int wait(std::span<pollfd> entries, int timeoutMs) override {
        int ready = 0;
        for (pollfd& entry : entries) {
            entry.revents = entry.fd >= 0 && (entry.events & POLLOUT) != 0 ? POLLOUT : 0;
            ready += entry.revents != 0 ? 1 : 0;
        }
        if (ready == 0 && timeoutMs > 0) advance(std::chrono::milliseconds(timeoutMs));
        return ready;
    }
    void advance(std::chrono::milliseconds by) {
        at += by;
        wall += by;
    }

    // Far from both clocks' epochs, so that "long ago" means something.
    Clock::time_point at = Clock::time_point(std::chrono::hours(100));
    InputLedger::Clock::time_point wall = InputLedger::Clock::from_time_t(1700000000);
};

// A screen on a fake terminal and clock.
struct ScreenOnFakes {
    // What reached the terminal since the last call.
    std::string onScreen() {
        screen.flush();
        return std::exchange(console.written, std::string());
    }

    FakeConsole console;
    FakeClock clock;
    Screen screen{console, clock};
};

// A link over two pipes: what it is sent is read back here as frames.
class LinkTap {
public:
    LinkTap() : link_(make()) {}

    SessionLink& link() { return link_; }
    // The frames queued on the link since the last call.
    std::vector<Frame> sent() {
        link_.flush();
        std::uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(fromLink_.get(), buffer, sizeof buffer)) > 0) {
            frames_.feed(Bytes(buffer, static_cast<std::size_t>(n)));
        }
        std::vector<Frame> frames;
        while (std::optional<Frame> frame = frames_.next()) frames.push_back(std::move(*frame));
        return frames;
    }
    // The payloads of the input frames among them, in order.
    std::vector<std::string> sentInput() {
        std::vector<std::string> input;
        for (const Frame& frame : sent()) {
            if (frame.kind() == FrameType::input) input.push_back(text(frame.payload.bytes()));
        }
        return input;
    }

private:
    SessionLink make() {
        std::array<int, 2> toLink{-1, -1};
        std::array<int, 2> fromLink{-1, -1};
        if (platform::openPipe(toLink) != 0 || platform::openPipe(fromLink) != 0) std::abort();
        toLink_ = OwnedFd(toLink[1]);
        fromLink_ = OwnedFd(fromLink[0]);
        setNonBlocking(fromLink_.get(), true);
        return SessionLink::overPipes(OwnedFd(toLink[0]), OwnedFd(fromLink[1]));
    }

    OwnedFd toLink_;
    OwnedFd fromLink_;
    SessionLink link_;
    FrameAssembler frames_;
};

}  // namespace corvel::tool::testing
