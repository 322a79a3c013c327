// The commands that look at or feed a session without taking it over: watch, tail, send,
// wait, and dump. They come in through the session's side socket (link/side_clients.h).

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "corvel/attachment.h"
#include "corvel/commands.h"
#include "corvel/json_report.h"
#include "system/io.h"
#include "system/session_files.h"

namespace corvel::tool {
namespace {

constexpr int replyTimeoutMs = 5000;

// The first answer, the welcome, with what it grants: for a sender and a waiter it is the
// first frame. A side client the daemon has no room for is sent a notice instead, and closed
// (an older daemon closes it without a word). `turnedAway` says which.
std::optional<std::vector<std::string>> awaitWelcome(const Target& target, SessionLink& link, bool& turnedAway) {
    LinkError error = LinkError::none;
    turnedAway = false;
    while (std::optional<Frame> frame = link.waitFrame(replyTimeoutMs, &error)) {
        if (frame->kind() == FrameType::welcome) return decodeNames(frame->payload.bytes());
        turnedAway = sayIfTurnedAway(target, *frame);
        if (turnedAway) return std::nullopt;
    }
    if (error == LinkError::closed) {
        turnedAway = true;
        noteFailure(errorCode::turnedAway);
        tellUser(turnedAwayMessage(target.name, NoticeReason::sideClientsFull));
    } else {
        noteFailure(error == LinkError::timedOut ? errorCode::noAnswer : errorCode::failed);
        tellUser("corvel: no answer from session " + target.name + ": " + std::string(describe(error)));
    }
    return std::nullopt;
}

std::optional<std::int32_t> exitStatusIn(const Frame& frame) {
    if (frame.kind() != FrameType::exitStatus || frame.payload.size() != 4) return std::nullopt;
    return static_cast<std::int32_t>(readU32BigEndian(frame.payload.data()));
}

std::optional<SkippedOutput> skippedIn(const Frame& frame) {
    if (frame.kind() != FrameType::skipped) return std::nullopt;
    return decodeSkipped(frame.payload.bytes());
}

// Writes to standard output; false once nobody reads it any more (a closed pipe).
bool print(Bytes bytes) { return writeAll(STDOUT_FILENO, bytes); }

}  // namespace

int watchSession(const Target& target, const AttachOptions& options) {
    if (refuseOwnSession(target)) return exitWith::failed;
    StatusRead read = readStatusFile(target.paths.status);
    if (refuseUnreadableStatus(target, read)) return exitWith::failed;
    const std::optional<StatusFields>& status = read.fields;
    bool pipeSession = status && status->pipe;
    SignalPipe signals;
    TerminalMode terminal(pipeSession ? TerminalMode::Style::lines : TerminalMode::Style::raw, options.detachKey);
    AttachOptions watching = options;
    watching.watchOnly = true;
    Attachment attachment(target.name, target, watching, terminal);
    std::vector<std::string> wanted{std::string(sideRole::watch), std::string(extension::catchUp)};
    if (attachment.screenIsTerminal()) wanted.emplace_back(extension::modes);
    if (pipeSession) wanted.emplace_back(extension::errors);
    std::optional<SessionLink> link = connectSideOrSay(target, read, {});
    if (!link) return exitWith::failed;
    attachment.begin(*link, wanted, true);
    return attachment.finish(attachment.run(signals));
}

int tailSession(const Target& target, const TailOptions& options) {
    StatusRead status = readStatusFile(target.paths.status);
    // A reader too slow for the output gets every byte with the program waiting for it, or
    // skips ahead, told on standard error what it missed.
    if (options.lossless && status.fields && !status.fields->offers(extension::lossless)) {
        tellUser("corvel: session " + target.name + " cannot wait for a slow reader (--lossless): its daemon was " +
                 "started by an older corvel");
        return exitWith::failed;
    }
    std::string_view keeping = options.lossless ? extension::lossless : extension::catchUp;
    std::optional<SessionLink> link =
        connectSideOrSay(target, status, {std::string(sideRole::watch), std::string(keeping)});
    if (!link) return exitWith::failed;
    ByteBuffer replay;
    ByteBuffer live;  // written once per read of the session, not once per frame
    bool replayEnded = false;
    LinkError error = LinkError::none;
    for (;;) {
        if (!live.empty() && !link->hasFrame()) {
            if (!print(live.bytes())) return exitWith::ok;  // the reader has gone
            live.consume(live.size());  // its memory stays for the next: no allocation per read
        }
        std::optional<Frame> frame = link->waitFrame(replayEnded ? -1 : replyTimeoutMs, &error);
        if (!frame) break;
        // Done once the reader has gone, the history is out without -f, or the session has
        // ended (nothing more will come).
        bool done = false;
        if (!replayEnded && sayIfTurnedAway(target, *frame)) return exitWith::turnedAway;
        if (frame->kind() == FrameType::output) {
            (replayEnded ? live : replay).append(frame->payload.bytes());
        } else if (std::optional<SkippedOutput> skipped = skippedIn(*frame)) {
            done = !print(live.bytes());
            live.consume(live.size());
            tellUser("[skipped " + std::to_string(skipped->outputBytes) + " bytes of output: this reader fell behind " +
                     target.name + "]");
        } else if (frame->kind() == FrameType::replayEnd) {
            replayEnded = true;
            Bytes kept = replay.bytes();
            if (options.bytes) kept = kept.last(std::min<std::size_t>(*options.bytes, kept.size()));
            done = !print(kept) || !options.follow;
        } else {
            done = exitStatusIn(*frame) && replayEnded;
        }
        if (done) break;
    }
    print(live.bytes());
    if (error == LinkError::none) return exitWith::ok;  // done: nothing more is wanted
    if (replayEnded && error == LinkError::closed) return exitWith::ok;  // the session went as it ended
    tellUser("corvel: lost session " + target.name + ": " + std::string(describe(error)));
    return exitWith::failed;
}

int sendToSession(const Target& target, const SendOptions& options) {
    StatusRead status = readStatusFile(target.paths.status);
    std::optional<SessionLink> link = connectSideOrSay(target, status, {std::string(sideRole::send)});
    if (!link) return exitWith::failed;
    bool turnedAway = false;
    std::optional<std::vector<std::string>> granted = awaitWelcome(target, *link, turnedAway);
    if (!granted) return turnedAway ? exitWith::turnedAway : exitWith::failed;
    if (std::find(granted->begin(), granted->end(), std::string(sideRole::send)) == granted->end()) {
        std::optional<std::int32_t> ended;
        while (std::optional<Frame> frame = link->waitFrame(replyTimeoutMs)) ended = ended ? ended : exitStatusIn(*frame);
        tellUser("corvel: session " + target.name + (ended ? " has ended (exit status " + std::to_string(*ended) + ")"
                                                           : " takes no more input (its program's input is closed)") +
                 "; nothing was sent");
        return exitWith::failed;
    }
    LinkError error = LinkError::none;
    std::uint64_t total = 0;
    auto sendFrameOf = [&](Bytes bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += senderFrameLimit) {
            link->queueInput(bytes.subspan(at, std::min(senderFrameLimit, bytes.size() - at)));
        }
        total += bytes.size();
        return link->sendQueued(-1, &error);
    };
    bool sent = true;
    if (options.fromStandardInput) {
        std::vector<std::uint8_t> buffer(senderFrameLimit);
        for (ssize_t n; sent && (n = readRetrying(STDIN_FILENO, buffer.data(), buffer.size())) != 0;) {
            if (n < 0) {
                tellUser(std::string("corvel: cannot read standard input: ") + std::strerror(errno));
                return exitWith::failed;
            }
            sent = sendFrameOf(Bytes(buffer.data(), static_cast<std::size_t>(n)));
        }
    } else {
        sent = sendFrameOf(asBytes(options.text));
    }
    if (sent && options.enter) sent = sendFrameOf(asBytes(status.fields->pipe ? "\n" : "\r"));
    if (sent) link->closeWriting();
    // Before it closes the connection the daemon says how many of the bytes the program was
    // handed: all of them once it has taken them, fewer when it ended first.
    std::optional<std::uint64_t> delivered;
    std::optional<std::int32_t> ended;
    bool gaveUp = false;
    while (std::optional<Frame> frame = link->waitFrame(-1, &error)) {
        if (frame->kind() == FrameType::inputAck && frame->payload.size() >= 8) {
            delivered = readU64BigEndian(frame->payload.data());
            gaveUp = frame->payload.size() > 8 && (frame->payload.data()[8] & inputAckGaveUp) != 0;
        }
        if (!ended) ended = exitStatusIn(*frame);
    }
    if (sent && delivered == total) return exitWith::ok;
    std::string why = ended    ? "the session ended (exit status " + std::to_string(*ended) + ")"
                      : gaveUp ? "the attached client stopped in the middle of a frame, and input from "
                                 "elsewhere goes in only between its frames"
                               : std::string(describe(error));
    std::string count = delivered ? std::to_string(*delivered) + " of " + std::to_string(total) + " bytes" : "not all bytes";
    tellUser("corvel: " + count + " reached session " + target.name + ": " + why);
    return exitWith::failed;
}

int waitForSession(const Target& target, const WaitOptions& options) {
    StatusRead status = readStatusFile(target.paths.status);
    std::optional<SessionLink> link = connectSideOrSay(target, status, {std::string(sideRole::wait)});
    if (!link) return exitWith::waitFailed;
    bool turnedAway = false;
    if (!awaitWelcome(target, *link, turnedAway)) return exitWith::waitFailed;
    int timeoutMs = options.timeoutSeconds ? static_cast<int>(*options.timeoutSeconds * 1000) : -1;
    Deadline deadline{std::chrono::milliseconds(timeoutMs)};
    LinkError error = LinkError::none;
    for (;;) {
        std::optional<Frame> frame = link->waitFrame(timeoutMs < 0 ? -1 : deadline.msLeft(), &error);
        if (!frame) break;
        if (std::optional<std::int32_t> ended = exitStatusIn(*frame)) {
            removeSeenRecord(target.paths);  // read by us, a kept session goes now
            reportOutcome({{"name", target.name}, {"exitStatus", *ended}});
            return *ended;
        }
    }
    if (error == LinkError::timedOut) {
        noteMessage("session " + target.name + " was still running when --timeout passed");
        return exitWith::waitTimedOut;
    }
    tellUser("corvel: session " + target.name + " went away without an exit status (killed?)");
    return exitWith::waitFailed;
}

}  // namespace corvel::tool
