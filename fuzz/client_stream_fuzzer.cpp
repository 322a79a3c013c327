// The client byte stream as the daemon handles it: any frames, split anyhow, with a real pipe
// standing in for the child's input and a real terminal for its window size. Checks that
// memory stays bounded, that the child receives exactly the input frames' payloads in
// order, and that a resize acts only once all input before it has reached the child.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/client_input.h"
#include "system/io.h"

namespace {

using namespace corvel;

// Real descriptors standing in for the child: a pipe for its input, a terminal for its size.
struct StandIn {
    int input[2];
    int terminal;  // the daemon resizes through its master side
    std::string received;

    StandIn() {
        openInput();
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0) std::abort();
    }
    ~StandIn() {
        ::close(input[0]);
        if (input[1] >= 0) ::close(input[1]);
        ::close(terminal);
    }
    void openInput() {
        if (::pipe(input) != 0) std::abort();
        setNonBlocking(input[0], true);
        setNonBlocking(input[1], true);
#ifdef F_SETPIPE_SZ
        // A pipe that fills within one input keeps input waiting in the daemon, where the
        // order of frames behind it matters.
        ::fcntl(input[1], F_SETPIPE_SZ, 4096);
#endif
    }
    // The session closes the child's input on an end-of-input frame, as it should: the
    // next run gets a new pipe, not a descriptor number that now means something else.
    void inputClosedBy(const Session& session) {
        if (session.child.writeFD >= 0) return;
        drain();
        ::close(input[0]);
        openInput();
    }
    // Reads at most `limit` bytes: a slow child leaves the rest in the pipe.
    void drain(std::size_t limit = SIZE_MAX) {
        char buffer[65536];
        ssize_t n;
        while (limit > 0 && (n = ::read(input[0], buffer, std::min(sizeof buffer, limit))) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            limit -= static_cast<std::size_t>(n);
        }
    }
    // Bytes the daemon has written to the child: read, or still in the pipe.
    std::size_t written() const {
        int waiting = 0;
        ::ioctl(input[0], FIONREAD, &waiting);
        return received.size() + static_cast<std::size_t>(waiting);
    }
    // The ordinal of the last resize that acted (0: none yet), read back from the terminal.
    std::uint32_t lastResize() const {
        winsize size{};
        ::ioctl(terminal, TIOCGWINSZ, &size);
        return (std::uint32_t{size.ws_col} << 16) | size.ws_row;
    }
    void reset() {
        drain();
        received.clear();
        winsize none{};
        ::ioctl(terminal, TIOCSWINSZ, &none);
    }
};

// What the stream holds, decoded the way a correct daemon must act on it.
struct Expected {
    std::vector<std::uint8_t> stream;
    std::string input;                      // every input payload byte, in order
    std::vector<std::size_t> resizeInputs;  // per resize ordinal (from 1): input bytes before it
};

// terminate ends the process by design: it becomes an unused type so the run goes on (it takes
// the same path as resize, which the oracle watches). Each resize that can act gets its own
// ordinal as its size, so the terminal tells which one acted last.
Expected prepare(const std::uint8_t* data, std::size_t size) {
    Expected expected;
    expected.stream.assign(data, data + size);
    expected.resizeInputs.push_back(0);
    std::vector<std::uint8_t>& stream = expected.stream;
    FrameDecoder decoder;
    Bytes rest(stream);
    while (!rest.empty()) {
        std::size_t at = stream.size() - rest.size();
        if (decoder.atFrameStart()) {
            auto type = static_cast<FrameType>(rest[0]);
            if (type == FrameType::terminate) stream[at] = 6;
            std::uint32_t length = rest.size() >= frameHeaderSize ? announcedLength(rest.data()) : 0;
            bool whole = rest.size() >= frameHeaderSize && rest.size() - frameHeaderSize >= length;
            if (type == FrameType::resize && length >= 4 && whole) {
                auto ordinal = static_cast<std::uint32_t>(expected.resizeInputs.size());
                expected.resizeInputs.push_back(expected.input.size());
                // Rows carry the low 16 bits, columns the high ones.
                std::uint8_t* payload = &stream[at + frameHeaderSize];
                payload[0] = static_cast<std::uint8_t>(ordinal >> 8);
                payload[1] = static_cast<std::uint8_t>(ordinal);
                payload[2] = static_cast<std::uint8_t>(ordinal >> 24);
                payload[3] = static_cast<std::uint8_t>(ordinal >> 16);
            }
        }
        std::optional<FramePiece> piece = decoder.next(rest);
        if (!piece) break;
        if (static_cast<FrameType>(piece->type) == FrameType::input) {
            expected.input.append(reinterpret_cast<const char*>(piece->bytes.data()), piece->bytes.size());
        }
    }
    return expected;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static StandIn child;
    child.reset();
    Session session;
    session.pipeMode = data[0] & 1;  // resize acts only in terminal mode
    session.child.readFD = child.terminal;
    session.child.writeFD = child.input[1];
    session.child.pid = ::getpid();
    Expected expected = prepare(data + 1, size - 1);
    const std::vector<std::uint8_t>& stream = expected.stream;
    std::uint32_t acted = 0;
    std::size_t step = 1 + (data[0] >> 1);
    auto checkStep = [&] {
        child.drain(step / 8 + 1);  // slower than the client sends
        // The bound that keeps a client from growing the daemon.
        check(session.link.stream.unhandled.size() <= bufferSize * 2 && session.child.input.size() <= inputQueueLimit + bufferSize);
        // Frames left waiting with no input ahead of them would wait forever.
        check(session.link.stream.unhandled.empty() || !session.child.input.empty());
        // What reached the child is the start of the input, nothing else.
        check(child.written() + session.child.input.size() <= expected.input.size());
        check(expected.input.compare(0, child.received.size(), child.received) == 0);
        // Resizes act in order, each only after the input sent before it has reached the child.
        std::uint32_t last = session.pipeMode ? 0 : child.lastResize();
        check(last >= acted && last < expected.resizeInputs.size());
        acted = last;
        check(child.written() >= expected.resizeInputs[acted]);
    };
    // Cut the stream into reads of varying sizes, as a socket would deliver it, and let the
    // child read as much after each; the first byte picks where the sequence of sizes starts.
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t length = std::min(stream.size() - at, step);
        if (clientMayBeRead(session)) {
            takeClientBytes(session, Bytes(stream.data() + at, length));
            at += length;
        }
        checkStep();
        resumeClientInput(session);
        checkStep();
        step = step * 3 % 4099 + 1;
    }
    // Everything the stream completed reaches the child, up to an end of input it asked for.
    while (!session.child.input.empty()) {
        child.drain();
        resumeClientInput(session);
    }
    child.drain();
    bool inputEnded = session.child.writeFD < 0;
    check(inputEnded ? expected.input.starts_with(child.received) : child.received == expected.input);
    if (!session.pipeMode) check(child.lastResize() == expected.resizeInputs.size() - 1);
    child.inputClosedBy(session);
    return 0;
}
