#pragma once

// What outlasts one connection of an attachment, and where a session on this machine and
// one elsewhere differ. A local session's socket either serves or is gone, and a silent close
// says something of the session itself (`LocalSession`). A session elsewhere is reached
// through a transport that may be lost and restored, and the attachment goes on across its
// connections from where its screen stands (`RemoteContinuity`, remote_continuity.h).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/session_link.h"
#include "corvel/commands.h"
#include "corvel/ending.h"
#include "corvel/loop_clock.h"
#include "corvel/replay_gate.h"

namespace corvel::tool {

class Continuity {
public:
    using Clock = LoopClock::Clock;
    virtual ~Continuity() = default;

    // Where the output shown on the screen ends in the session's stream, once some has been
    // shown and a proxy said where its stream stands; a gate keeps it up to date.
    std::optional<StreamPosition>& shown() { return shown_; }
    const std::optional<StreamPosition>& position() const { return shown_; }
    // Keys typed and dropped (a watcher's, or while no link could carry them) since the last take.
    void noteDroppedKeys(std::size_t count) { droppedKeys_ += count; }
    std::size_t takeDroppedKeys() { return std::exchange(droppedKeys_, 0); }

    // A connection starts, asking for `wanted`.
    virtual void begin(const std::vector<std::string>& /*wanted*/) {}
    // Its welcome granted `names`, at `now`.
    virtual void granted(const std::vector<std::string>& /*names*/, Clock::time_point /*now*/) {}
    // After the welcome: the input that waited goes, unless it waits for the far side's count.
    virtual void startInput(SessionLink& /*link*/, InputLedger::Clock::time_point /*now*/) {}
    // Input waits for the far side to say where its count of it starts.
    virtual bool inputWaits() const { return false; }
    // Keys typed now are dropped rather than sent: they would reach the program late.
    virtual bool dropsKeys() const { return false; }
    virtual void send(SessionLink& link, Bytes typed, InputLedger::Clock::time_point /*typedAt*/) {
        link.queueInput(typed);
    }
    // The detach key: what was typed before it (`typed`) still goes, after any input held.
    virtual void sendBeforeDetach(SessionLink& link, Bytes typed) {
        if (!typed.empty()) link.queueInput(typed);
    }
    // Bytes came from the link at `now`.
    virtual void heard(Clock::time_point /*now*/) {}
    // How long the link may still stay silent; nothing when silence says nothing of it.
    virtual std::optional<int> silenceLeftMs(bool /*reading*/, Clock::time_point /*now*/) { return std::nullopt; }
    // Why a connection closed without a word from the session.
    virtual Ending closedWithoutWord(bool watchOnly, bool pausedForTerminal) const = 0;
    // The frames only a proxy sends: where its stream begins (`resume`) and how much input it
    // handed to the session (`inputAck`). Each may give a line to say.
    virtual std::optional<std::string> takeResume(Bytes /*payload*/, ReplayGate& /*gate*/, Screen& /*screen*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> takeInputAck(Bytes /*payload*/, SessionLink& /*link*/,
                                                    InputLedger::Clock::time_point /*now*/) {
        return std::nullopt;
    }

private:
    std::optional<StreamPosition> shown_;
    std::size_t droppedKeys_ = 0;
};

// A session on this machine, through its socket: a close without a notice is the daemon's
// end, or a newer client's or the daemon's dropping of a client too slow.
class LocalSession final : public Continuity {
public:
    explicit LocalSession(const Target& target) : target_(target) {}
    Ending closedWithoutWord(bool watchOnly, bool pausedForTerminal) const override;

private:
    const Target& target_;
};

}  // namespace corvel::tool
