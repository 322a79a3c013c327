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

// How long the end of a session's output may wait for a terminal that takes nothing.
constexpr int drainTimeoutMs = 1000;

enum class Ending {
    detached,           // the detach key
    sessionEnded,       // the program ended: its exit status came
    takenOver,          // a newer client attached
    lagDropped,         // this terminal fell too far behind
    killed,             // another client ended the session
    detachedElsewhere,  // another client detached this one
    sessionVanished,    // the daemon went away without a word
    signalled,
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct Attachment {
    Attachment(const Target& target, const AttachOptions& options, const std::optional<StatusFields>& status,
               SessionLink& link, TerminalMode& terminal)
        : target(target), options(options), status(status), link(link), terminal(terminal) {}

    const Target& target;
    const AttachOptions& options;
    const std::optional<StatusFields>& status;  // as read before connecting
    SessionLink& link;
    TerminalMode& terminal;
    Screen screen;
    bool inputOpen = true;  // standard input has not reached end of file
    std::optional<std::int32_t> exitStatus;
    std::optional<NoticeReason> noticeReason;  // why the daemon closed us, when it said
    int signal = 0;

    // Between hello and welcome nothing is known of what the daemon grants; an exit status
    // that comes meanwhile waits for the answers about the replay.
    bool awaitingWelcome = false;
    // While the answer to the modes request is due, output is held: the replay must be cut
    // and cleaned before it is shown, and the modes set before it.
    bool awaitingModes = false;
    bool replayEnded = false;
    ByteBuffer heldReplay;
    ByteBuffer heldLive;
    // While the standard error kept before we came is due, live standard error waits behind it.
    bool awaitingErrors = false;
    ByteBuffer heldErrors;
    // End of input is passed on to a pipe session once it grants that.
    bool inputEnded = false;
    bool mayEndInput = false;
    bool inputEndSent = false;
    // The session was not read for a while because the terminal fell behind: a close that
    // follows is the daemon dropping a client too slow to keep up.
    bool pausedForTerminal = false;

    bool offered(std::string_view name) const { return status && status->offers(name); }
    bool pipeSession() const { return status && status->pipe; }

    // Asks for what this session's daemon offers and this client can use; an older daemon
    // offers nothing and is never asked.
    void start() {
        std::vector<std::string> wanted;
        if (screen.isTerminal() && offered(extension::modes)) wanted.emplace_back(extension::modes);
        if (offered(extension::notices)) wanted.emplace_back(extension::notices);
        if (pipeSession() && offered(extension::errors)) wanted.emplace_back(extension::errors);
        if (pipeSession() && offered(extension::endOfInput)) wanted.emplace_back(extension::endOfInput);
        if (!wanted.empty()) {
            link.queueFrame(FrameType::hello, namesPayload(wanted).bytes());
            awaitingWelcome = true;
            awaitingModes = contains(wanted, extension::modes);
            awaitingErrors = contains(wanted, extension::errors);
        }
        sendWindowSize();
    }

    bool awaitingAnswers() const { return awaitingWelcome || awaitingModes || awaitingErrors; }

    void takeWelcome(const std::vector<std::string>& granted) {
        awaitingWelcome = false;
        if (!contains(granted, extension::modes)) releaseHeldOutput();
        if (!contains(granted, extension::errors)) showErrorHistory({});
        mayEndInput = contains(granted, extension::endOfInput);
        passOnEndOfInput();
    }

    // The standard error kept before we came, then what came live meanwhile.
    void showErrorHistory(Bytes kept) {
        if (!awaitingErrors) return;
        awaitingErrors = false;
        writeAll(STDERR_FILENO, kept);
        writeAll(STDERR_FILENO, heldErrors.bytes());
        heldErrors.clear();
    }

    void showErrorOutput(Bytes bytes) {
        if (awaitingErrors) return heldErrors.append(bytes);
        writeAll(STDERR_FILENO, bytes);
    }

    void passOnEndOfInput() {
        if (!inputEnded || !mayEndInput || inputEndSent) return;
        link.queueFrame(FrameType::endInput, {});
        inputEndSent = true;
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
            // End of file (Ctrl-D at the start of a line, on a terminal in line mode): a pipe
            // job's input ends after what was typed.
            inputEnded = !inputOpen;
            passOnEndOfInput();
            return std::nullopt;
        }
        Bytes typed(buffer.data(), static_cast<std::size_t>(n));
        if (terminal.interactive() && terminal.style() == TerminalMode::Style::raw && options.detachKey) {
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
                showErrorOutput(frame.payload.bytes());
                break;
            case FrameType::errorHistory:
                showErrorHistory(frame.payload.bytes());
                break;
            case FrameType::notice:
                if (frame.payload.size() == 1) noticeReason = static_cast<NoticeReason>(frame.payload.data()[0]);
                break;
            case FrameType::exitStatus:
                if (frame.payload.size() == 4) exitStatus = static_cast<std::int32_t>(readU32BigEndian(frame.payload.data()));
                break;
            case FrameType::welcome:
                takeWelcome(decodeNames(frame.payload.bytes()));
                break;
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
        if (exitStatus && !awaitingAnswers()) return Ending::sessionEnded;
        if (received == SessionLink::Received::closed || received == SessionLink::Received::failed) {
            return closedBecause();
        }
        return std::nullopt;
    }

    // Why the daemon closed the connection: its notice says, and without one the session's
    // state and this client's own lag tell.
    Ending closedBecause() const {
        if (exitStatus) return Ending::sessionEnded;
        if (noticeReason) {
            switch (*noticeReason) {
                case NoticeReason::takenOver: return Ending::takenOver;
                case NoticeReason::lagDropped: return Ending::lagDropped;
                case NoticeReason::ended: return Ending::killed;
                case NoticeReason::detached: return Ending::detachedElsewhere;
            }
        }
        if (!sessionAlive(target)) return Ending::sessionVanished;
        return pausedForTerminal ? Ending::lagDropped : Ending::takenOver;
    }

    // Ctrl-Z does not reach us in raw mode; SIGTSTP from elsewhere hands the terminal back as
    // it was, and SIGCONT takes it again and has the program redraw.
    void suspend() {
        screen.leave();
        screen.drain(drainTimeoutMs);
        terminal.restore();
        SignalPipe::stopProcess();
    }

    void resume() {
        terminal.enter();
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
            case SIGQUIT:  // the detach key, on a terminal in line mode
                if (terminal.style() == TerminalMode::Style::lines) return Ending::detached;
                signal = number;
                return Ending::signalled;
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
        showErrorHistory({});
        screen.leave();
        bool onScreen = message && screen.isTerminal() && ::isatty(STDERR_FILENO) == 1;
        if (onScreen) screen.show(asBytes(*message + "\r\n"));
        screen.drain(drainTimeoutMs);
        terminal.restore();
        if (message && !onScreen) notice(*message);
    }
};

// What the client says as it leaves, and its exit status.
struct Farewell {
    std::optional<std::string> message;
    int exitCode = exitWith::failed;
};

// Said even without a terminal when the client left early, so that a script learns why; the
// ordinary ends (the session's, a signal's) are said only to a person.
Farewell farewellFor(Ending ending, const Attachment& attachment, const std::string& name, bool toPerson) {
    switch (ending) {
        case Ending::detached:
            return {"[detached from " + name + "]", exitWith::ok};
        case Ending::takenOver:
            return {"[" + name + " was attached from elsewhere]", exitWith::takenOver};
        case Ending::lagDropped:
            return {"[detached from " + name + ": this terminal fell too far behind the output]", exitWith::lagDropped};
        case Ending::killed:
            return {"[session " + name + " was killed]", 128 + SIGHUP};  // what the program got
        case Ending::detachedElsewhere:
            return {"[" + name + " was detached from elsewhere]", exitWith::ok};
        case Ending::sessionEnded: {
            int status = *attachment.exitStatus;
            std::string detail = status != 0 ? ", exit status " + std::to_string(status) : "";
            return {toPerson ? std::optional("[session " + name + " ended" + detail + "]") : std::nullopt, status};
        }
        case Ending::signalled:
            return {toPerson ? std::optional("[detached from " + name + " by a signal]") : std::nullopt,
                    128 + attachment.signal};
        case Ending::sessionVanished:
            return {"corvel: lost the connection to session " + name, exitWith::sessionVanished};
    }
    return {};
}

}  // namespace

int attachSession(const Target& target, const AttachOptions& options) {
    if (refuseOwnSession(target)) return exitWith::failed;
    std::optional<StatusFields> status = readStatus(target.paths.status);
    std::optional<SessionLink> link = connectOrSay(target);
    if (!link) return exitWith::failed;
    SignalPipe signals;
    // A program behind pipes reads lines: the terminal's own line editing serves it.
    bool pipeSession = status && status->pipe;
    TerminalMode terminal(pipeSession ? TerminalMode::Style::lines : TerminalMode::Style::raw, options.detachKey);
    Attachment attachment(target, options, status, *link, terminal);
    Ending ending = attachment.run(signals);
    Farewell farewell = farewellFor(ending, attachment, target.name, terminal.interactive());
    attachment.finish(farewell.message);
    return farewell.exitCode;
}

}  // namespace corvel::tool
