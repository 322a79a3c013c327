// corvel attach: relays this terminal to a session until the detach key, the session's end,
// a newer client taking over, or a signal; and leaves the terminal as it found it.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "client/session_link.h"
#include "corvel/commands.h"
#include "corvel/screen.h"
#include "corvel/terminal.h"
#include "system/io.h"
#include "system/session_files.h"
#include "term/key_forms.h"
#include "term/replay.h"

namespace corvel::tool {
namespace {

constexpr std::string_view modesExtension = "modes";
// How long the end of a session's output may wait for a terminal that takes nothing.
constexpr int drainTimeoutMs = 1000;

enum class Ending { detached, sessionEnded, takenOver, lagDropped, sessionVanished, signalled };

// A session that can say where its replay may start and which modes it assumes; older
// daemons cannot, and are never asked.
bool offersModes(const Target& target) {
    std::optional<StatusFields> status = readStatus(target.paths.status);
    if (!status) return false;
    return std::find(status->extensions.begin(), status->extensions.end(), modesExtension) != status->extensions.end();
}

struct Attachment {
    Attachment(const Target& target, const AttachOptions& options, SessionLink& link, RawMode& raw)
        : target(target), options(options), link(link), raw(raw) {}

    const Target& target;
    const AttachOptions& options;
    SessionLink& link;
    RawMode& raw;
    Screen screen;
    bool inputOpen = true;  // standard input has not reached end of file
    std::optional<std::int32_t> exitStatus;
    int signal = 0;

    // While the answer to the modes request is due, output is held: the replay must be cut
    // and cleaned before it is shown, and the modes set before it.
    bool awaitingModes = false;
    bool replayEnded = false;
    ByteBuffer heldReplay;
    ByteBuffer heldLive;
    // The session was not read for a while because the terminal fell behind: a close that
    // follows is the daemon dropping a client too slow to keep up.
    bool pausedForTerminal = false;

    void start() {
        if (screen.isTerminal() && offersModes(target)) {
            link.queueFrame(FrameType::hello, asBytes(modesExtension));
            awaitingModes = true;
        }
        sendWindowSize();
    }

    void sendWindowSize() {
        if (auto size = localWindowSize()) link.queueResize(size->first, size->second);
    }

    // The held output as it came, for a session that will not answer; an erase of the
    // scrollback is still left out of the replay.
    void releaseHeldOutput() {
        if (!awaitingModes) return;
        awaitingModes = false;
        screen.show(withoutScrollbackErase(heldReplay.bytes()).bytes());
        screen.show(heldLive.bytes());
        heldReplay.clear();
        heldLive.clear();
    }

    // The modes in force where the replay starts, then the replay from that safe point.
    void showReplay(const ByteBuffer& answer) {
        if (!awaitingModes || answer.size() < 4) return releaseHeldOutput();
        awaitingModes = false;
        std::size_t skip = std::min<std::size_t>(readU32BigEndian(answer.data()), heldReplay.size());
        screen.show(answer.bytes().subspan(4));
        screen.show(withoutScrollbackErase(heldReplay.bytes().subspan(skip)).bytes());
        screen.show(heldLive.bytes());
        heldReplay.clear();
        heldLive.clear();
    }

    void showOutput(Bytes bytes) {
        if (!awaitingModes) return screen.show(bytes);
        (replayEnded ? heldLive : heldReplay).append(bytes);
    }

    // Relays typed bytes; the detach key ends the relay after what came before it.
    std::optional<Ending> readInput() {
        std::array<std::uint8_t, 65536> buffer;
        ssize_t n = readRetrying(STDIN_FILENO, buffer.data(), buffer.size());
        if (n <= 0) {
            inputOpen = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            return std::nullopt;
        }
        Bytes typed(buffer.data(), static_cast<std::size_t>(n));
        if (raw.interactive() && options.detachKey) {
            if (std::optional<KeyMatch> key = findKey(typed, *options.detachKey)) {
                if (key->offset != 0) link.queueInput(typed.first(key->offset));
                link.sendQueued(1000);
                return Ending::detached;
            }
        }
        link.queueInput(typed);
        return std::nullopt;
    }

    void takeFrame(const Frame& frame) {
        switch (frame.kind()) {
            case FrameType::output:
                showOutput(frame.payload.bytes());
                break;
            case FrameType::replayEnd:
                replayEnded = true;
                break;
            case FrameType::errorOutput:
                writeAll(STDERR_FILENO, frame.payload.bytes());
                break;
            case FrameType::exitStatus:
                if (frame.payload.size() == 4) exitStatus = static_cast<std::int32_t>(readU32BigEndian(frame.payload.data()));
                break;
            case FrameType::welcome: {
                std::vector<std::string> granted = decodeNames(frame.payload.bytes());
                if (std::find(granted.begin(), granted.end(), modesExtension) == granted.end()) releaseHeldOutput();
                break;
            }
            case FrameType::modes:
                showReplay(frame.payload);
                break;
            default:
                break;
        }
    }

    // Takes what the session sent; an end of the connection tells why it ended.
    std::optional<Ending> readSession() {
        SessionLink::Received received = link.receive();
        if (received == SessionLink::Received::nothingYet) pausedForTerminal = false;  // caught up
        while (std::optional<Frame> frame = link.nextFrame()) takeFrame(*frame);
        // The exit status comes after all output; the daemon then waits for us to leave.
        if (exitStatus) return Ending::sessionEnded;
        if (received == SessionLink::Received::closed || received == SessionLink::Received::failed) {
            if (!sessionAlive(target)) return Ending::sessionVanished;
            return pausedForTerminal ? Ending::lagDropped : Ending::takenOver;
        }
        return std::nullopt;
    }

    // Ctrl-Z does not reach us in raw mode; SIGTSTP from elsewhere hands the terminal back as
    // it was, and SIGCONT takes it again and has the program redraw.
    void suspend() {
        screen.leave();
        screen.drain(drainTimeoutMs);
        raw.restore();
        SignalPipe::stopProcess();
    }

    void resume() {
        raw.enter();
        screen.enter();
        sendWindowSize();  // the same size again still makes the program redraw
    }

    std::optional<Ending> handleSignal(int number) {
        switch (number) {
            case SIGWINCH:
                sendWindowSize();
                return std::nullopt;
            case SIGTSTP:
                suspend();
                return std::nullopt;
            case SIGCONT:
                resume();
                return std::nullopt;
            default:
                signal = number;
                return Ending::signalled;
        }
    }

    Ending run(SignalPipe& signals) {
        start();
        for (;;) {
            bool readSessionNow = !screen.backlogged();
            if (!readSessionNow) pausedForTerminal = true;
            auto linkEvents = static_cast<short>((readSessionNow ? POLLIN : 0) | (link.hasQueuedBytes() ? POLLOUT : 0));
            std::array<pollfd, 4> set{{
                {inputOpen ? STDIN_FILENO : -1, POLLIN, 0},
                {linkEvents != 0 ? link.fd() : -1, linkEvents, 0},
                {signals.fd(), POLLIN, 0},
                {screen.hasQueued() ? screen.fd() : -1, POLLOUT, 0},
            }};
            if (::poll(set.data(), set.size(), -1) < 0 && errno != EINTR) return Ending::sessionVanished;
            if (set[2].revents) {
                while (std::optional<int> number = signals.next()) {
                    if (auto ending = handleSignal(*number)) return *ending;
                }
            }
            if (set[3].revents) screen.flush();
            if (set[1].revents & POLLOUT) link.flush();
            if (set[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (auto ending = readSession()) return *ending;
            }
            if (set[0].revents) {
                if (auto ending = readInput()) return *ending;
            }
            if (!link.flush() && readSessionNow) {
                if (auto ending = readSession()) return *ending;
            }
        }
    }

    // Shows what is still queued, hands the terminal back as it was found and says why the
    // client left. On a terminal the notice joins the queue: a stopped terminal never holds
    // the client up for longer than the drain's time-out.
    void finish(const std::optional<std::string>& message) {
        releaseHeldOutput();
        screen.leave();
        bool onScreen = message && screen.isTerminal() && ::isatty(STDERR_FILENO) == 1;
        if (onScreen) screen.show(asBytes(*message + "\r\n"));
        screen.drain(drainTimeoutMs);
        raw.restore();
        if (message && !onScreen) notice(*message);
    }
};

}  // namespace

int attachSession(const Target& target, const AttachOptions& options) {
    if (refuseOwnSession(target)) return exitWith::failed;
    std::optional<SessionLink> link = connectOrSay(target);
    if (!link) return exitWith::failed;
    SignalPipe signals;
    RawMode raw;
    Attachment attachment(target, options, *link, raw);
    Ending ending = attachment.run(signals);
    bool tell = raw.interactive();
    std::optional<std::string> message;
    int status = exitWith::failed;
    switch (ending) {
        // Said even without a terminal: a script should learn why its client left early.
        case Ending::detached:
            message = "[detached from " + target.name + "]";
            status = exitWith::ok;
            break;
        case Ending::takenOver:
            message = "[" + target.name + " was attached from elsewhere]";
            status = exitWith::takenOver;
            break;
        case Ending::lagDropped:
            message = "[detached from " + target.name + ": this terminal fell too far behind the output]";
            status = exitWith::lagDropped;
            break;
        case Ending::sessionEnded:
            if (tell) message = "[session " + target.name + " ended]";
            status = *attachment.exitStatus;
            break;
        case Ending::signalled:
            if (tell) message = "[detached from " + target.name + " by a signal]";
            status = 128 + attachment.signal;
            break;
        case Ending::sessionVanished:
            message = "corvel: lost the connection to session " + target.name;
            status = exitWith::sessionVanished;
            break;
    }
    attachment.finish(message);
    return status;
}

}  // namespace corvel::tool
