#pragma once

// One terminal attached to a session: relays keys to the session and its output to the
// screen until the detach key, the session's end, a newer client taking over, a signal, or
// the connection's loss. The link may be a socket to a local daemon or a transport to
// `corvel proxy` on another machine; across a transport the attachment outlives each
// connection, and knows where in the session's output it stands so that the next one can
// resume there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/input_ledger.h"
#include "client/session_link.h"
#include "corvel/commands.h"
#include "corvel/screen.h"
#include "corvel/terminal.h"
#include "term/terminal_probe.h"

namespace corvel::tool {

enum class Ending {
    detached,           // the detach key
    sessionEnded,       // the program ended: its exit status came
    takenOver,          // a newer client attached
    lagDropped,         // this terminal fell too far behind
    killed,             // another client killed the session
    detachedElsewhere,  // another client detached this one
    turnedAway,         // the session had no room for this client; its notice says why
    sessionVanished,    // the daemon went away without a word
    linkLost,           // the transport to another machine closed without a word
    signalled,
};

// Where a client stands in a session's output: the session's identifier, and how many
// output bytes the session had produced up to the last one received.
struct StreamPosition {
    std::string session;
    std::uint64_t offset = 0;
};

// Output that waits for the answer about the replay: the replay is cut where that answer
// says and cleaned, then shown with what came live after it. It is shown whole, or dropped
// with its connection; until shown it does not count as seen.
class HeldOutput {
public:
    void add(ByteBuffer&& bytes, bool live) { (live ? live_ : replay_).append(std::move(bytes)); }
    Bytes replay() const { return replay_.bytes(); }
    // Shows it on `screen`, leaving out the replay's first `skip` bytes, and empties it.
    void release(Screen& screen, std::size_t skip = 0);

private:
    ByteBuffer replay_;
    ByteBuffer live_;
};

class Attachment {
public:
    // `name` is what messages call the session. `local` is the session when the link is a
    // socket to its daemon; without it the link is a transport, whose silent close is a lost
    // link rather than a vanished daemon.
    Attachment(std::string name, const Target* local, const AttachOptions& options, TerminalMode& terminal);

    bool screenIsTerminal() const { return screen_.isTerminal(); }

    // Starts a connection over `link`, which grants some of the extensions `wanted`: with
    // `sendHello` they are asked for here, otherwise they were asked for already (on a
    // proxy's command line) and only the answers are awaited.
    void begin(SessionLink& link, const std::vector<std::string>& wanted, bool sendHello);
    // Takes a frame that was read before the relay began.
    void take(Frame frame) { takeFrame(frame); }
    // Relays until the connection ends; says how.
    Ending run(SignalPipe& signals);

    // The connection ended because its heartbeats stopped: the link froze.
    bool wentSilent() const { return connection_.wentSilent; }
    // After a lost link: where the output shown on the screen ends, once some has been
    // shown; held output that was never shown is asked for again.
    const std::optional<StreamPosition>& position() const { return position_; }
    // The window has shown the session's output up to `offset` before: a replay that holds
    // that point is shown from the line it is in, or from its last screenful when that is
    // earlier, not whole. Needs the offsets extension.
    void showOnlyUnseen(std::uint64_t offset) { seenBefore_ = offset; }
    // Where in the session's output this connection's output ends, once the replay's end is
    // known (the offsets extension).
    std::optional<std::uint64_t> outputEnd() const;
    // Shows `line` on a line of its own without leaving the session's modes, or on standard
    // error when standard output is not a terminal.
    void say(const std::string& line);
    // Waits `timeoutMs` without a connection, or until one of `wakeOn` has something to read:
    // keys are read and dropped (the detach key still detaches), signals are handled. An
    // ending when the wait was cut short.
    std::optional<Ending> waitOffline(int timeoutMs, SignalPipe& signals, std::span<const int> wakeOn = {});
    // Keys typed and dropped while offline since the last call.
    std::size_t takeDroppedKeys() { return std::exchange(droppedKeys_, 0); }
    // The link was found lost now: input typed shortly before is sent again if the next far
    // side did not receive it (input-acks).
    void noteLinkLost() { linkLostAt_ = InputLedger::Clock::now(); }
    // The input the far side has said it handed to the session.
    std::uint64_t inputAcknowledged() const { return inputLedger_.acknowledgedOffset(); }

    // Shows what is still queued, hands the terminal back as it was found and says why the
    // client left, with the message and exit status that `ending` calls for.
    int finish(Ending ending);
    // The same, saying nothing: the caller explains.
    void leave() { leaveScreen(std::nullopt); }

private:
    bool awaitingAnswers() const {
        return connection_.awaitingWelcome || connection_.awaitingModes || connection_.awaitingErrors ||
               connection_.awaitingOffset;
    }
    void takeWelcome(const std::vector<std::string>& granted);
    void takeResume(Bytes payload);
    void takeSkipped(Bytes payload);
    void showErrorHistory(Bytes kept);
    void showErrorOutput(Bytes bytes);
    void passOnEndOfInput();
    void sendWindowSize();
    void releaseHeldOutput();
    void showReplay(const ByteBuffer& answer);
    void takeReplayOffset(Bytes payload);
    bool showUnseenReplay(const ByteBuffer& answer);
    void noteShown();
    void showOutput(ByteBuffer& payload);
    std::optional<Ending> readInput();
    std::optional<Ending> takeTyped(Bytes typed);
    void sendInput(Bytes typed);
    void startProbe();
    std::optional<Ending> checkProbe();
    void takeProbeReport();
    void noteLateAnswers();
    void swallowProbeAnswers();
    void sendReport();
    void startInput();
    void takeInputAck(Bytes payload);
    std::optional<std::size_t> detachKeyIn(Bytes typed) const;
    void takeFrame(Frame& frame);
    std::optional<Ending> readSession();
    std::optional<int> heartbeatSilenceLeftMs(bool reading);
    Ending closedBecause() const;
    void suspend();
    void resume();
    std::optional<Ending> handleSignal(int number);
    void leaveScreen(const std::optional<std::string>& message);

    const std::string name_;
    const Target* local_;
    const AttachOptions& options_;
    TerminalMode& terminal_;
    Screen screen_;
    SessionLink* link_ = nullptr;
    bool inputOpen_ = true;  // standard input has not reached end of file
    bool inputEnded_ = false;
    std::optional<StreamPosition> position_;  // of what the screen has shown
    bool everConnected_ = false;
    std::optional<std::uint64_t> seenBefore_;
    std::size_t droppedKeys_ = 0;
    int signal_ = 0;
    InputLedger inputLedger_;
    // The terminal is asked about itself once per attach, for the session to answer with
    // while none is attached; its report goes to each connection that takes one. The
    // deadline is for its answers, then for late ones.
    std::optional<TerminalProbe> probe_;
    std::chrono::steady_clock::time_point probeDeadline_{};
    bool probed_ = false;
    bool saidLateAnswers_ = false;
    std::optional<ByteBuffer> report_;
    std::optional<InputLedger::Clock::time_point> linkLostAt_;

    // What one connection has said so far; a new connection starts from a new one.
    struct Connection {
        // Where the bytes received so far end, once a proxy has said where its stream begins.
        std::optional<StreamPosition> connected{};
        std::optional<std::int32_t> exitStatus{};
        std::optional<NoticeReason> noticeReason{};  // why the daemon closed us, when it said
        // Between hello and welcome nothing is known of what the daemon grants; an exit
        // status that comes meanwhile waits for the answers about the replay.
        bool awaitingWelcome = false;
        // While the answer to the modes request is due, output is held: the replay must be
        // cut and cleaned before it is shown, and the modes set before it.
        bool awaitingModes = false;
        bool replayEnded = false;
        HeldOutput held{};
        // With offsets: where the replay ends in the session's output, and the live bytes
        // since. The modes answer waits for it when the window has seen part of the replay.
        bool awaitingOffset = false;
        std::optional<std::uint64_t> replayEndOffset{};
        std::uint64_t liveBytes = 0;
        std::optional<ByteBuffer> modesAnswer{};
        // While the standard error kept before we came is due, live standard error waits.
        bool awaitingErrors = false;
        ByteBuffer heldErrors{};
        // End of input is passed on to a pipe session once it grants that.
        bool mayEndInput = false;
        bool inputEndSent = false;
        // The session was not read for a while because the terminal fell behind: a close
        // that follows is the daemon dropping a client too slow to keep up.
        bool pausedForTerminal = false;
        // The session takes what the terminal says of itself (terminal-report).
        bool takesReport = false;
        // A proxy that sends heartbeats: a link that brings nothing for a while is dead.
        bool heartbeat = false;
        bool wentSilent = false;
        // With input-acks, keys typed wait for the far side to say where its count starts:
        // what an earlier connection left undelivered goes first.
        bool inputAcks = false;
        bool awaitingInputStart = false;
        ByteBuffer heldInput{};
        std::chrono::steady_clock::time_point lastHeard{};  // of the heartbeats' link
    };
    Connection connection_;
};

}  // namespace corvel::tool
