#include "link/client_messages.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "child/foreground.h"
#include "link/child_input.h"
#include "session/shutdown.h"

namespace corvel {
namespace {

constexpr std::size_t resizePayloadSize = 4;

void resize(const Session& session, Bytes payload) {
    if (payload.size() < resizePayloadSize || session.pipeMode) return;
    winsize wanted{};
    wanted.ws_row = readU16BigEndian(&payload[0]);
    wanted.ws_col = readU16BigEndian(&payload[2]);
    winsize previous{};
    int got = ::ioctl(session.readFD, TIOCGWINSZ, &previous);
    int set = ::ioctl(session.readFD, TIOCSWINSZ, &wanted);
    if (got != 0 || set != 0) return;
    // A changed size makes the terminal driver signal the foreground itself; an unchanged
    // one does not, so the redraw a client asks for is requested here.
    if (previous.ws_row == wanted.ws_row && previous.ws_col == wanted.ws_col) {
        signalWindowChange(session);
    }
}

[[noreturn]] void terminate(Session& session) {
    if (!session.exitCode) ::kill(session.childPID, SIGHUP);
    cleanUp(session);
}

void handlePiece(Session& session, const FramePiece& piece) {
    if (static_cast<FrameType>(piece.type) == FrameType::input) {
        session.childInput.append(piece.bytes);
        return;
    }
    // Other frames keep only the bytes they use, whatever length they announce.
    if (session.controlPayload.size() < resizePayloadSize) {
        std::size_t keep = std::min(resizePayloadSize - session.controlPayload.size(), piece.bytes.size());
        session.controlPayload.append(piece.bytes.first(keep));
    }
    if (!piece.last) return;
    ByteBuffer payload = std::move(session.controlPayload);
    session.controlPayload = ByteBuffer();
    switch (static_cast<FrameType>(piece.type)) {
        case FrameType::resize:
            resize(session, payload.bytes());
            break;
        case FrameType::terminate:
            terminate(session);
        default:
            break;  // types the daemon does not take from a client are skipped whole
    }
}

// A frame other than input waits until the input before it has reached the child, so that
// frames act in the order the client sent them.
bool mustWaitForChildInput(Session& session, Bytes rest) {
    if (!session.inboxDecoder.atFrameStart()) return false;
    std::optional<std::uint8_t> type = session.inboxDecoder.upcomingType(rest);
    if (!type || static_cast<FrameType>(*type) == FrameType::input) return false;
    if (session.childInput.empty()) return false;
    flushChildInput(session);
    return !session.childInput.empty();
}

}  // namespace

void handleClientBytes(Session& session, Bytes bytes) {
    session.inbox.append(bytes);
    processInbox(session);
}

void processInbox(Session& session) {
    // Frames stop only behind input the child has not taken yet. The flush at the end may
    // hand the child the last of it; the frames behind it act at once then, since nothing
    // would wake the loop for them: the child's input is polled only while some waits, and
    // the client is not read while frames wait.
    do {
        Bytes rest = session.inbox.bytes();
        while (!rest.empty() && !mustWaitForChildInput(session, rest)) {
            std::optional<FramePiece> piece = session.inboxDecoder.next(rest);
            if (!piece) break;
            handlePiece(session, *piece);
        }
        session.inbox.consume(session.inbox.size() - rest.size());
        flushChildInput(session);
    } while (!session.inbox.empty() && session.childInput.empty());
}

bool clientMayBeRead(const Session& session) {
    return session.departing.empty() && session.inbox.empty() && session.childInput.size() < childInputLimitBytes;
}

void resetClientStream(Session& session) {
    session.inbox.clear();
    session.inboxDecoder.reset();
    session.controlPayload.clear();
}

}  // namespace corvel
