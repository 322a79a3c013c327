// corvel attach: relays this terminal to a session until the detach key, the session's end,
// a newer client taking over, or a signal.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "client/session_link.h"
#include "corvel/commands.h"
#include "corvel/terminal.h"
#include "system/io.h"

namespace corvel::tool {
namespace {

enum class Ending { detached, sessionEnded, takenOver, connectionLost, signalled };

struct Attachment {
    Attachment(const Target& target, const AttachOptions& options, SessionLink& link, bool interactive)
        : target(target), options(options), link(link), interactive(interactive) {}

    const Target& target;
    const AttachOptions& options;
    SessionLink& link;
    bool interactive;            // standard input is a terminal
    bool inputOpen = true;       // standard input has not reached end of file
    std::optional<std::int32_t> exitStatus;
    int signal = 0;

    void sendWindowSize() {
        if (auto size = localWindowSize()) link.queueResize(size->first, size->second);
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
        if (interactive && options.detachKey) {
            auto key = std::find(typed.begin(), typed.end(), *options.detachKey);
            if (key != typed.end()) {
                if (key != typed.begin()) link.queueInput(typed.first(static_cast<std::size_t>(key - typed.begin())));
                link.sendQueued(1000);
                return Ending::detached;
            }
        }
        link.queueInput(typed);
        return std::nullopt;
    }

    // Writes what the session sent; an end of the connection tells why it ended.
    std::optional<Ending> readSession() {
        SessionLink::Received received = link.receive();
        while (std::optional<Frame> frame = link.nextFrame()) {
            switch (frame->kind()) {
                case FrameType::output:
                    writeAll(STDOUT_FILENO, frame->payload.bytes());
                    break;
                case FrameType::errorOutput:
                    writeAll(STDERR_FILENO, frame->payload.bytes());
                    break;
                case FrameType::exitStatus:
                    if (frame->payload.size() == 4) exitStatus = static_cast<std::int32_t>(readU32BigEndian(frame->payload.data()));
                    break;
                default:
                    break;
            }
        }
        // The exit status comes after all output; the daemon then waits for us to leave.
        if (exitStatus) return Ending::sessionEnded;
        if (received == SessionLink::Received::closed || received == SessionLink::Received::failed) {
            return sessionAlive(target) ? Ending::takenOver : Ending::connectionLost;
        }
        return std::nullopt;
    }

    std::optional<Ending> handleSignal(int number) {
        if (number == SIGWINCH) {
            sendWindowSize();
            return std::nullopt;
        }
        signal = number;
        return Ending::signalled;
    }

    Ending run(SignalPipe& signals) {
        sendWindowSize();
        for (;;) {
            std::array<pollfd, 3> set{{
                {inputOpen ? STDIN_FILENO : -1, POLLIN, 0},
                {link.fd(), static_cast<short>(POLLIN | (link.hasQueuedBytes() ? POLLOUT : 0)), 0},
                {signals.fd(), POLLIN, 0},
            }};
            if (::poll(set.data(), set.size(), -1) < 0 && errno != EINTR) return Ending::connectionLost;
            if (set[2].revents) {
                while (std::optional<int> number = signals.next()) {
                    if (auto ending = handleSignal(*number)) return *ending;
                }
            }
            if (set[1].revents & POLLOUT) link.flush();
            if (set[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (auto ending = readSession()) return *ending;
            }
            if (set[0].revents) {
                if (auto ending = readInput()) return *ending;
            }
            if (!link.flush()) {
                if (auto ending = readSession()) return *ending;
            }
        }
    }
};

}  // namespace

int attachSession(const Target& target, const AttachOptions& options) {
    if (refuseOwnSession(target)) return exitWith::failed;
    std::optional<SessionLink> link = connectOrSay(target);
    if (!link) return exitWith::failed;
    SignalPipe signals;
    RawMode raw;
    Attachment attachment(target, options, *link, raw.active());
    Ending ending = attachment.run(signals);
    raw.restore();
    bool tell = attachment.interactive;
    switch (ending) {
        // Said even without a terminal: a script should learn why its client left early.
        case Ending::detached:
            notice("[detached from " + target.name + "]");
            return exitWith::ok;
        case Ending::takenOver:
            notice("[" + target.name + " was attached from elsewhere]");
            return exitWith::ok;
        case Ending::sessionEnded:
            if (tell) notice("[session " + target.name + " ended]");
            return *attachment.exitStatus;
        case Ending::signalled:
            if (tell) notice("[detached from " + target.name + " by a signal]");
            return 128 + attachment.signal;
        case Ending::connectionLost:
            notice("corvel: lost the connection to session " + target.name);
            return exitWith::failed;
    }
    return exitWith::failed;
}

}  // namespace corvel::tool
