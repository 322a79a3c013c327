#include "client/errands.h"


#include <algorithm>

#include "client/session_directory.h"
#include "protocol/byte_buffer.h"

namespace corvel {
namespace {


bool grants(const std::vector<std::string>& granted, std::string_view name) {
    return std::find(granted.begin(), granted.end(), name) != granted.end();
}

ErrandFailure connectTo(const ErrandTarget& target, const std::string& socket,
                        std::optional<SessionLink>& link) {
    LinkError error = LinkError::none;
    // A session that found its socket file deleted is asked to make it again.
    link = SessionLink::connectRestoring(socket, target.paths, &error);
    if (link) return {};
    return error == LinkError::noSession ? notServed(target)
                                         : ErrandFailure::of(ErrandError::unreachable, error);
}

// A welcome that came before the replay was the daemon's answer to a newcomer it turns away:
// the notice after it says why (or, from a daemon that sends none, nothing does).
ErrandFailure refusalAfterWelcome(SessionLink& link, const Patience& patience) {
    NoticeReason reason = NoticeReason::outOfDescriptors;
    while (std::optional<Frame> frame = link.waitFrame(patience.msLeft())) {
        if (std::optional<NoticeReason> refusal = refusalIn(*frame)) reason = *refusal;
    }
    return ErrandFailure::turnedAway(reason);
}

}  // namespace

std::optional<std::int32_t> exitStatusIn(const Frame& frame) {
    if (frame.kind() != FrameType::exitStatus) return std::nullopt;
    return decodeExitStatus(frame.payload.bytes());
}

ErrandFailure ErrandFailure::of(ErrandError code, LinkError link) {
    ErrandFailure failure;
    failure.code = code;
    failure.link = link;
    return failure;
}

ErrandFailure ErrandFailure::turnedAway(NoticeReason reason) {
    ErrandFailure failure = of(ErrandError::turnedAway);
    failure.reason = reason;
    return failure;
}

ErrandFailure ErrandFailure::unreadable(std::string problem) {
    ErrandFailure failure = of(ErrandError::unreadableStatus);
    failure.problem = std::move(problem);
    return failure;
}

ErrandFailure prepareDirectory(const std::string& directory) {
    std::optional<std::string> problem = prepareSessionDirectory(directory);
    if (!problem) return {};
    ErrandFailure failure = ErrandFailure::of(ErrandError::unsafeDirectory);
    failure.problem = *problem;
    return failure;
}

ErrandFailure checkName(const std::string& name) {
    if (isPlainName(name)) return {};
    ErrandFailure failure = ErrandFailure::of(ErrandError::badName);
    sessionPaths("/", name, failure.problem);  // says why in any directory
    return failure;
}

ErrandFailure findTarget(const std::string& directory, const std::string& name, ErrandTarget& target) {
    if (ErrandFailure failed = checkName(name); failed.failed()) return failed;
    ErrandFailure failure = ErrandFailure::of(ErrandError::pathTooLong);
    std::optional<SessionPaths> paths = sessionPaths(directory, name, failure.problem);
    if (!paths) return failure;
    target = {name, *paths};
    return {};
}

ErrandFailure notServed(const ErrandTarget& target) {
    bool stale =
        sessionFilesExist(target.paths) && !sessionServed(target.paths.socket, target.paths.status);
    return ErrandFailure::of(stale ? ErrandError::stale : ErrandError::noSession);
}

std::optional<NoticeReason> refusalIn(const Frame& frame) {
    if (frame.kind() != FrameType::notice) return std::nullopt;
    std::optional<NoticeReason> reason = decodeNotice(frame.payload.bytes());
    bool refusal =
        reason == NoticeReason::sideClientsFull || reason == NoticeReason::outOfDescriptors;
    return refusal ? reason : std::nullopt;
}

ErrandFailure connectSession(const ErrandTarget& target, std::optional<SessionLink>& link) {
    return connectTo(target, target.paths.socket, link);
}

ErrandFailure connectSide(const ErrandTarget& target, const StatusRead& status,
                          const std::vector<std::string>& names, std::optional<SessionLink>& link) {
    if (!status.fields) {
        if (!sessionServed(target.paths.socket, target.paths.status)) return notServed(target);
        return ErrandFailure::unreadable(status.problem);
    }
    if (!sessionServed(target.paths.socket, *status.fields)) return notServed(target);
    if (!status.fields->watchers) return ErrandFailure::of(ErrandError::noSideSocket);
    if (ErrandFailure failed = connectTo(target, target.paths.side, link); failed.failed())
        return failed;
    if (!names.empty()) link->queueFrame(FrameType::hello, namesPayload(names).bytes());
    return {};
}

ErrandFailure awaitAdmission(SessionLink& link, const Patience& patience, std::optional<Frame>& first) {
    LinkError error = LinkError::none;
    first = link.waitFrame(patience.msLeft(), &error);
    if (first) {
        std::optional<NoticeReason> reason = refusalIn(*first);
        return reason ? ErrandFailure::turnedAway(*reason) : ErrandFailure{};
    }
    // A side socket of an older daemon closes a newcomer it has no room for without a word.
    if (error == LinkError::closed) return ErrandFailure::turnedAway(NoticeReason::sideClientsFull);
    return ErrandFailure::of(ErrandError::noAnswer, error);
}

ErrandFailure awaitWelcome(SessionLink& link, const Patience& patience, std::vector<std::string>& granted) {
    std::optional<Frame> frame;
    if (ErrandFailure failed = awaitAdmission(link, patience, frame); failed.failed()) return failed;
    LinkError error = LinkError::none;
    while (frame->kind() != FrameType::welcome) {
        frame = link.waitFrame(patience.msLeft(), &error);
        if (!frame) return ErrandFailure::of(ErrandError::noAnswer, error);
    }
    granted = decodeNames(frame->payload.bytes());
    return {};
}

ErrandFailure detachAttached(const ErrandTarget& target, const Patience& patience) {
    std::optional<StatusFields> status = readStatus(target.paths.status);
    if (status && status->attached == false && sessionServed(target.paths.socket, *status)) {
        return ErrandFailure::of(ErrandError::notAttached);
    }
    std::optional<SessionLink> link;
    if (ErrandFailure failed = connectSession(target, link); failed.failed()) return failed;
    // An older daemon cannot be told why: connecting alone has detached the client.
    if (!status || !status->offers(extension::notices)) return {};
    link->queueFrame(FrameType::hello, namesPayload({std::string(extension::notices)}).bytes());
    link->queueFrame(FrameType::detachOther, {});
    // A client let in gets its replay first; the welcome then shows that the daemon has read
    // the request.
    bool replayed = false;
    LinkError error = LinkError::none;
    while (std::optional<Frame> frame = link->waitFrame(patience.msLeft(), &error)) {
        if (frame->kind() == FrameType::replayEnd) replayed = true;
        if (frame->kind() == FrameType::welcome)
            return replayed ? ErrandFailure{} : refusalAfterWelcome(*link, patience);
    }
    return ErrandFailure::of(ErrandError::noAnswer, error);
}

namespace {

// A side link that came for `role`, once the daemon has welcomed it; `granted` gets what the
// welcome names.
ErrandFailure comeToSide(const ErrandTarget& target, const StatusRead& status, std::string_view role,
                         const Patience& patience, std::optional<SessionLink>& link,
                         std::vector<std::string>& granted) {
    if (ErrandFailure failed = connectSide(target, status, {std::string(role)}, link);
        failed.failed()) {
        return failed;
    }
    return awaitWelcome(*link, patience, granted);
}

}  // namespace

ErrandFailure openSender(const ErrandTarget& target, const StatusRead& status,
                         const Patience& patience, std::optional<Sender>& sender) {
    std::optional<SessionLink> link;
    std::vector<std::string> granted;
    if (ErrandFailure failed = comeToSide(target, status, sideRole::send, patience, link, granted);
        failed.failed()) {
        return failed;
    }
    if (!grants(granted, sideRole::send)) {
        ErrandFailure refused = ErrandFailure::of(ErrandError::noInput);
        while (std::optional<Frame> frame = link->waitFrame(patience.msLeft())) {
            if (!refused.exitStatus) refused.exitStatus = exitStatusIn(*frame);
        }
        return refused;
    }
    sender.emplace(Sender{std::move(*link), status.fields->pipe});
    return {};
}

bool sendPiece(Sender& sender, Bytes bytes, const Patience& patience) {
    for (std::size_t at = 0; at < bytes.size(); at += senderFrameLimit) {
        sender.link.queueInput(bytes.subspan(at, std::min(senderFrameLimit, bytes.size() - at)));
    }
    sender.sent += bytes.size();
    sender.writable = sender.writable && sender.link.sendQueued(patience.msLeft(), &sender.error);
    return sender.writable;
}

ErrandFailure finishSending(Sender& sender, const Patience& patience) {
    if (sender.writable) sender.link.closeWriting();
    ErrandFailure result = ErrandFailure::of(ErrandError::undelivered, sender.error);
    result.sent = sender.sent;
    while (std::optional<Frame> frame = sender.link.waitFrame(patience.msLeft(), &result.link)) {
        std::optional<InputAck> ack;
        if (frame->kind() == FrameType::inputAck) ack = decodeInputAck(frame->payload.bytes());
        if (ack) {
            result.delivered = ack->delivered;
            result.gaveUp = (ack->flags & inputAckGaveUp) != 0;
        }
        if (!result.exitStatus) result.exitStatus = exitStatusIn(*frame);
    }
    if (sender.writable && result.delivered == sender.sent) return {};
    if (result.link == LinkError::timedOut)
        result.code = ErrandError::noAnswer;  // no count in time
    return result;
}

ErrandFailure awaitProgramEnd(const ErrandTarget& target, const StatusRead& status,
                              const Patience& welcome, const Patience& end,
                              std::int32_t& exitStatus) {
    std::optional<SessionLink> link;
    std::vector<std::string> granted;
    if (ErrandFailure failed = comeToSide(target, status, sideRole::wait, welcome, link, granted);
        failed.failed()) {
        return failed;
    }
    LinkError error = LinkError::none;
    while (std::optional<Frame> frame = link->waitFrame(end.msLeft(), &error)) {
        if (std::optional<std::int32_t> ended = exitStatusIn(*frame)) {
            exitStatus = *ended;
            removeSeenRecord(target.paths);
            return {};
        }
    }
    return ErrandFailure::of(
        error == LinkError::timedOut ? ErrandError::timedOut : ErrandError::vanished, error);
}

ErrandFailure upgradeDaemon(const ErrandTarget& target, const StatusRead& status, const std::string& binary,
                            const Patience& patience, std::string& version) {
    std::optional<SessionLink> link;
    std::vector<std::string> granted;
    ErrandFailure failed = comeToSide(target, status, sideRole::upgrade, patience, link, granted);
    // A daemon that knows no upgrade closes a side link that asks for one, unwelcomed; one
    // without a side socket cannot be asked at all.
    bool older = failed.code == ErrandError::noAnswer && failed.link != LinkError::timedOut;
    if (older || failed.code == ErrandError::noSideSocket) {
        failed = ErrandFailure::of(ErrandError::notUpgraded);
        failed.problem = "its daemon cannot be upgraded in place (started by an older corvel-session)";
    }
    if (failed.failed()) return failed;
    link->queueFrame(FrameType::upgrade, asBytes(binary));
    LinkError error = LinkError::none;
    if (!link->sendQueued(patience.msLeft(), &error)) return ErrandFailure::of(ErrandError::unreachable, error);
    while (std::optional<Frame> frame = link->waitFrame(patience.msLeft(), &error)) {
        if (frame->kind() != FrameType::upgradeResult) continue;
        std::optional<UpgradeResult> result = decodeUpgradeResult(frame->payload.bytes());
        if (!result) break;
        if (result->done) {
            version = std::string(result->text);
            return {};
        }
        ErrandFailure refused = ErrandFailure::of(ErrandError::notUpgraded);
        refused.problem = std::string(result->text);
        return refused;
    }
    return ErrandFailure::of(error == LinkError::timedOut ? ErrandError::timedOut : ErrandError::noAnswer, error);
}

}  // namespace corvel
