#pragma once

// An attachment to a session on another machine across the connections of its transport.
// Each new far side says first where its stream begins (`resume`): the screen goes on from
// where it stands when that is where it left off, and starts over with the gap or the new
// session said otherwise. Keys typed before that are dropped. With input-acks, the far side
// counts the input it handed to the session; what a lost link left undelivered is sent again
// or reported (`InputLedger`) before any new key. With heartbeats, a link that brings
// nothing for a while is given up on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/input_ledger.h"
#include "corvel/continuity.h"

namespace corvel::tool {

class RemoteContinuity final : public Continuity {
public:
    // A proxy sends a heartbeat after 1.5 s without other frames: a link that brings nothing
    // for this long has frozen (a laptop asleep, a NAT that forgot the flow), and is given up
    // on well before ssh's own keep-alives would notice, or any CORVEL_SSH at all.
    static constexpr auto heartbeatSilence = std::chrono::seconds(4);

    // `name` is what messages call the session.
    explicit RemoteContinuity(std::string name) : name_(std::move(name)) {}

    void begin(const std::vector<std::string>& wanted) override;
    void granted(const std::vector<std::string>& names, Clock::time_point now) override;
    void startInput(SessionLink& link, InputLedger::Clock::time_point now) override;
    bool inputWaits() const override { return awaitingInputStart_; }
    bool dropsKeys() const override { return !resumed_; }
    void send(SessionLink& link, Bytes typed, InputLedger::Clock::time_point typedAt) override;
    void sendBeforeDetach(SessionLink& link, Bytes typed) override;
    void heard(Clock::time_point now) override { lastHeard_ = now; }
    std::optional<int> silenceLeftMs(bool reading, Clock::time_point now) override;
    Ending closedWithoutWord(bool /*watchOnly*/, bool /*pausedForTerminal*/) const override { return Ending::linkLost; }
    std::optional<std::string> takeResume(Bytes payload, ReplayGate& gate, Screen& screen) override;
    std::optional<std::string> takeInputAck(Bytes payload, SessionLink& link, InputLedger::Clock::time_point now) override;

    // The connection ended because its heartbeats stopped: the link froze.
    bool wentSilent() const { return wentSilent_; }
    // The link was found lost at `at`: input typed shortly before is sent again if the next
    // far side did not receive it.
    void noteLinkLost(InputLedger::Clock::time_point at) { linkLostAt_ = at; }
    // The input the far side has said it handed to the session.
    std::uint64_t inputAcknowledged() const { return inputLedger_.acknowledgedOffset(); }

private:
    void releaseHeldInput(SessionLink& link, InputLedger::Clock::time_point now);

    const std::string name_;
    bool everConnected_ = false;
    InputLedger inputLedger_;
    std::optional<InputLedger::Clock::time_point> linkLostAt_;

    // What this connection has said so far.
    bool resumed_ = false;
    bool heartbeat_ = false;
    bool wentSilent_ = false;
    Clock::time_point lastHeard_{};
    // With input-acks, keys typed wait for the far side to say where its count starts: what
    // an earlier connection left undelivered goes first.
    bool inputAcks_ = false;
    bool awaitingInputStart_ = false;
    ByteBuffer heldInput_;
};

}  // namespace corvel::tool
