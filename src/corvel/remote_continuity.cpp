#include "corvel/remote_continuity.h"

#include <algorithm>
#include <ctime>

namespace corvel::tool {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// When a key was typed, as a person reads it on the clock.
std::string timeOfDay(InputLedger::Clock::time_point at) {
    std::time_t seconds = InputLedger::Clock::to_time_t(at);
    std::tm local{};
    char text[16] = "?";
    if (::localtime_r(&seconds, &local) != nullptr) (void)std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

void RemoteContinuity::begin(const std::vector<std::string>& wanted) {
    resumed_ = false;
    heartbeat_ = false;
    wentSilent_ = false;
    lastHeard_ = {};
    inputAcks_ = false;
    awaitingInputStart_ = std::any_of(wanted.begin(), wanted.end(), [](const std::string& name) {
        return name.starts_with(extension::inputAcks);
    });
    heldInput_.clear();
}

void RemoteContinuity::granted(const std::vector<std::string>& names, Clock::time_point now) {
    heartbeat_ = contains(names, extension::heartbeat);
    lastHeard_ = now;
    inputAcks_ = contains(names, extension::inputAcks);
}

void RemoteContinuity::startInput(SessionLink& link, InputLedger::Clock::time_point now) {
    if (!inputAcks_) releaseHeldInput(link, now);
}

void RemoteContinuity::releaseHeldInput(SessionLink& link, InputLedger::Clock::time_point now) {
    if (!awaitingInputStart_) return;
    awaitingInputStart_ = false;
    ByteBuffer held = std::exchange(heldInput_, ByteBuffer());
    send(link, held.bytes(), now);
}

// Keys go on to the session, counted when the far side acknowledges them.
void RemoteContinuity::send(SessionLink& link, Bytes typed, InputLedger::Clock::time_point typedAt) {
    if (awaitingInputStart_) return heldInput_.append(typed);
    link.queueInput(typed);
    if (inputAcks_) inputLedger_.sent(typed, typedAt);
}

void RemoteContinuity::sendBeforeDetach(SessionLink& link, Bytes typed) {
    awaitingInputStart_ = false;  // what was held goes, as on a local attach
    for (Bytes bytes : {heldInput_.bytes(), typed}) {
        if (!bytes.empty()) link.queueInput(bytes);
    }
}

// While the session is not read (the terminal fell behind) silence says nothing of the link.
std::optional<int> RemoteContinuity::silenceLeftMs(bool reading, Clock::time_point now) {
    if (!heartbeat_) return std::nullopt;
    if (!reading) lastHeard_ = now;
    auto left = lastHeard_ + heartbeatSilence - now;
    int leftMs = std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (leftMs == 0) wentSilent_ = true;
    return leftMs;
}

// Where that is exactly where this client left off in the same session, the replay is the
// rest of the stream and is shown as it comes; otherwise it is a replay like a local one,
// and the gap or the new session is said.
std::optional<std::string> RemoteContinuity::takeResume(Bytes payload, ReplayGate& gate, Screen& screen) {
    std::optional<ResumeStart> resume = decodeResume(payload);
    if (!resume) return std::nullopt;
    StreamPosition start{std::string(resume->session), resume->offset};
    gate.startsAt(start);
    resumed_ = true;
    bool reconnected = std::exchange(everConnected_, true);
    if (!reconnected) return std::nullopt;
    const std::optional<StreamPosition>& position = this->position();
    bool sameSession = position && position->session == start.session;
    std::string line = "[reconnected to " + name_;
    if (!position) {
        line += "; the session's history follows";  // none of it was shown yet
    } else if (sameSession && position->offset == start.offset) {
        gate.release();  // the stream simply goes on
    } else if (sameSession && position->offset < start.offset) {
        screen.startOver();
        line += "; " + std::to_string(start.offset - position->offset) +
                " bytes of output were lost while the link was down; the session's history follows";
    } else {
        screen.startOver();
        line += ", which is now a new session; its history follows";
    }
    if (std::size_t dropped = takeDroppedKeys(); dropped != 0) {
        line += "; " + std::to_string(dropped) + " bytes typed while the link was down were not sent";
    }
    return line + "]";
}

// The far side's count of input handed to the session: the first on a connection says where
// it starts, which settles what earlier connections sent.
std::optional<std::string> RemoteContinuity::takeInputAck(Bytes payload, SessionLink& link,
                                                          InputLedger::Clock::time_point now) {
    std::optional<InputAck> ack = decodeInputAck(payload);
    if (!ack) return std::nullopt;
    if (!awaitingInputStart_) {
        inputLedger_.acknowledged(ack->delivered);
        return std::nullopt;
    }
    bool certain = (ack->flags & inputAckUncertain) == 0;
    InputLedger::Settlement settlement = inputLedger_.settle(ack->delivered, certain, linkLostAt_.value_or(now));
    if (!settlement.resend.empty()) link.queueInput(settlement.resend.bytes());
    releaseHeldInput(link, now);  // after what is sent again
    if (settlement.lost == 0) return std::nullopt;
    std::string line(1, '[');
    line += std::to_string(settlement.lost);
    line += " bytes typed at ";
    line += timeOfDay(*settlement.lostTypedAt);
    line += settlement.uncertain ? " may not have been delivered]" : " were not delivered]";
    return line;
}

}  // namespace corvel::tool
