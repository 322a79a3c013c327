#include "corvel/attachment.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "platform/platform.h"
#include "system/io.h"
#include "term/key_forms.h"
#include "term/replay.h"
#include "term/replay_filter.h"

namespace corvel::tool {
namespace {

// How long the end of a session's output may wait for a terminal that takes nothing.
constexpr int drainTimeoutMs = 1000;

int msUntil(std::chrono::steady_clock::time_point at) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
    return std::max(0, static_cast<int>(left.count()));
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What the client says as it leaves, and its exit status.
struct Farewell {
    std::optional<std::string> message;
    int exitCode = exitWith::failed;
};

// Said even without a terminal when the client left early, so that a script learns why; the
// ordinary ends (the session's, a signal's) are said only to a person.
Farewell farewellFor(Ending ending, std::optional<std::int32_t> exitStatus, int signal, const std::string& name,
                     bool toPerson, std::optional<NoticeReason> notice) {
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
        case Ending::turnedAway:
            return {turnedAwayMessage(name, notice.value_or(NoticeReason::outOfDescriptors)),
                    exitWith::turnedAway};
        case Ending::sessionEnded: {
            int status = exitStatus.value_or(0);
            std::string detail = status != 0 ? ", exit status " + std::to_string(status) : "";
            return {toPerson ? std::optional("[session " + name + " ended" + detail + "]") : std::nullopt, status};
        }
        case Ending::signalled:
            return {toPerson ? std::optional("[detached from " + name + " by a signal]") : std::nullopt, 128 + signal};
        case Ending::sessionVanished:
            return {"corvel: lost the connection to session " + name, exitWith::sessionVanished};
        case Ending::linkLost:
            return {"corvel: lost the link to " + name + " and could not reconnect", exitWith::linkLost};
    }
    return {};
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

void HeldOutput::release(Screen& screen, std::size_t skip) {
    // Queries and one-time effects are left out of a replay: they happened when it was live.
    for (Bytes piece : cleanReplayPieces(replay_.bytes().subspan(std::min(skip, replay_.size())))) screen.show(piece);
    screen.show(live_.bytes());
    replay_.clear();
    live_.clear();
}

Attachment::Attachment(std::string name, const Target* local, const AttachOptions& options, TerminalMode& terminal)
    : name_(std::move(name)), local_(local), options_(options), terminal_(terminal) {}

void Attachment::begin(SessionLink& link, const std::vector<std::string>& wanted, bool sendHello) {
    link_ = &link;
    connection_ = Connection{.awaitingWelcome = !wanted.empty(),
                             .awaitingModes = contains(wanted, extension::modes),
                             .awaitingOffset = contains(wanted, extension::offsets),
                             .awaitingErrors = contains(wanted, extension::errors),
                             .awaitingInputStart = std::any_of(wanted.begin(), wanted.end(), [](const std::string& name) {
                                 return name.starts_with(extension::inputAcks);
                             })};
    if (sendHello && !wanted.empty()) link.queueFrame(FrameType::hello, namesPayload(wanted).bytes());
    sendWindowSize();
}

void Attachment::takeWelcome(const std::vector<std::string>& granted) {
    connection_.awaitingWelcome = false;
    if (!contains(granted, extension::modes)) releaseHeldOutput();
    if (!contains(granted, extension::errors)) showErrorHistory({});
    if (!contains(granted, extension::offsets)) connection_.awaitingOffset = false;
    connection_.heartbeat = contains(granted, extension::heartbeat);
    connection_.lastHeard = std::chrono::steady_clock::now();
    connection_.mayEndInput = contains(granted, extension::endOfInput);
    connection_.takesReport = contains(granted, extension::terminalReport);
    if (connection_.takesReport && report_) {
        sendReport();
    } else if (connection_.takesReport && !connection_.exitStatus) {
        startProbe();  // a session that has ended ends the attach before any answer could come
    }
    connection_.inputAcks = contains(granted, extension::inputAcks);
    if (!connection_.inputAcks) startInput();
    passOnEndOfInput();
}

// How long a terminal may take to answer about itself; its answers are taken out of the
// keys until then. Every terminal answers at once, but over a slow link to the terminal
// (ssh to the machine corvel runs on) they take a round trip.
constexpr auto probeTimeout = std::chrono::seconds(3);
// Answers that come later still are left out of the keys for this much longer; past it,
// what looks like one is typed.
constexpr auto lateAnswerTimeout = std::chrono::seconds(30);
// An attach that ends while the answers are due waits at most this long for them, so that
// they are not typed into whatever reads the terminal next.
constexpr auto answersAtLeaveTimeout = std::chrono::seconds(1);

void Attachment::startProbe() {
    bool ownTerminal = terminal_.interactive() && terminal_.style() == TerminalMode::Style::raw && screen_.isTerminal();
    if (probed_ || !ownTerminal) return;
    probed_ = true;
    probe_.emplace();
    probeDeadline_ = std::chrono::steady_clock::now() + probeTimeout;
    screen_.show(TerminalProbe::queries());
}

// Ends the probe once the terminal has answered or the time for late answers is up. When
// the time to answer is up, what was held back as a possible answer is typed after all.
std::optional<Ending> Attachment::checkProbe() {
    if (!probe_) return std::nullopt;
    bool timeUp = std::chrono::steady_clock::now() >= probeDeadline_;
    if (probe_->finished() || (timeUp && probe_->late())) {
        takeProbeReport();
        probe_.reset();
        return std::nullopt;
    }
    if (!timeUp) return std::nullopt;
    ByteBuffer held = probe_->giveUp();
    takeProbeReport();
    probeDeadline_ = std::chrono::steady_clock::now() + lateAnswerTimeout;
    return held.empty() ? std::nullopt : takeTyped(held.bytes());
}

// What the terminal has said so far goes to the session, once more when late answers add to it.
void Attachment::takeProbeReport() {
    ByteBuffer report = encodeTerminalReport(probe_->report());
    Bytes said = report.bytes();
    if (said.empty() || (report_ && std::equal(said.begin(), said.end(), report_->bytes().begin(), report_->bytes().end()))) {
        return;
    }
    report_ = std::move(report);
    sendReport();
}

// Late answers were left out of the keys: said once, since they held the terminal up.
void Attachment::noteLateAnswers() {
    if (probe_->takeLateAnswers() == 0 || saidLateAnswers_) return;
    saidLateAnswers_ = true;
    say("[this terminal answered corvel's query about itself after " + std::to_string(probeTimeout.count()) +
        " s; the late answer was not typed]");
}

// The attach ends while the probe's answers are still due: they are read here and dropped
// (with any key typed meanwhile), for a short while, rather than typed into whatever reads
// the terminal next.
void Attachment::swallowProbeAnswers() {
    if (!probe_ || probe_->late()) return;
    screen_.drain(drainTimeoutMs);  // the queries themselves may still be queued
    auto until = std::min(probeDeadline_, std::chrono::steady_clock::now() + answersAtLeaveTimeout);
    while (!probe_->finished()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = platform::pollDescriptors(&input, 1, msUntil(until));
        if (ready == 0 || (ready < 0 && errno != EINTR)) break;
        if (ready < 0) continue;
        std::array<std::uint8_t, 4096> buffer;
        ssize_t n = readRetrying(STDIN_FILENO, buffer.data(), buffer.size());
        if (n <= 0) break;
        (void)probe_->filter(Bytes(buffer.data(), static_cast<std::size_t>(n)));
    }
    probe_.reset();
}

void Attachment::sendReport() {
    if (link_ != nullptr && connection_.takesReport && report_) link_->queueFrame(FrameType::terminalReport, report_->bytes());
}

// Keys go on to the session, counted when the far side acknowledges them.
void Attachment::sendInput(Bytes typed) {
    if (connection_.awaitingInputStart) return connection_.heldInput.append(typed);
    link_->queueInput(typed);
    if (connection_.inputAcks) inputLedger_.sent(typed, InputLedger::Clock::now());
}

void Attachment::startInput() {
    if (!connection_.awaitingInputStart) return;
    connection_.awaitingInputStart = false;
    ByteBuffer held = std::exchange(connection_.heldInput, ByteBuffer());
    sendInput(held.bytes());
    passOnEndOfInput();
}

// The far side's count of input handed to the session: the first on a connection says where
// it starts, which settles what earlier connections sent.
void Attachment::takeInputAck(Bytes payload) {
    if (payload.size() < 9) return;
    std::uint64_t delivered = readU64BigEndian(payload.data());
    if (!connection_.awaitingInputStart) return inputLedger_.acknowledged(delivered);
    bool certain = (payload[8] & inputAckUncertain) == 0;
    InputLedger::Settlement settlement =
        inputLedger_.settle(delivered, certain, linkLostAt_.value_or(InputLedger::Clock::now()));
    if (!settlement.resend.empty()) link_->queueInput(settlement.resend.bytes());
    if (settlement.lost != 0) {
        std::string line(1, '[');
        line += std::to_string(settlement.lost);
        line += " bytes typed at ";
        line += timeOfDay(*settlement.lostTypedAt);
        line += settlement.uncertain ? " may not have been delivered]" : " were not delivered]";
        say(line);
    }
    startInput();
}

// A proxy says first where its replay begins. Where that is exactly where this client left
// off in the same session, the replay is the rest of the stream and is shown as it comes;
// otherwise it is a replay like a local one, and the gap or the new session is said.
void Attachment::takeResume(Bytes payload) {
    if (payload.size() < 9) return;
    StreamPosition start{std::string(reinterpret_cast<const char*>(payload.data() + 9), payload.size() - 9),
                         readU64BigEndian(payload.data())};
    connection_.connected = start;
    if (everConnected_) {
        bool sameSession = position_ && position_->session == start.session;
        std::string line = "[reconnected to " + name_;
        if (!position_) {
            line += "; the session's history follows";  // none of it was shown yet
        } else if (sameSession && position_->offset == start.offset) {
            releaseHeldOutput();  // the stream simply goes on
        } else if (sameSession && position_->offset < start.offset) {
            screen_.startOver();
            line += "; " + std::to_string(start.offset - position_->offset) +
                    " bytes of output were lost while the link was down; the session's history follows";
        } else {
            screen_.startOver();
            line += ", which is now a new session; its history follows";
        }
        if (std::size_t dropped = takeDroppedKeys(); dropped != 0) {
            line += "; " + std::to_string(dropped) + " bytes typed while the link was down were not sent";
        }
        say(line + "]");
    }
    everConnected_ = true;
}

// The daemon left out output that this terminal was too far behind for: the terminal leaves
// the modes of what it showed for those in force where the output goes on, and says so.
void Attachment::takeSkipped(Bytes payload) {
    std::optional<SkippedOutput> skipped = decodeSkipped(payload);
    if (!skipped) return;
    releaseHeldOutput();
    if (connection_.replayEnded) connection_.liveBytes += skipped->outputBytes;
    if (connection_.connected) connection_.connected->offset += skipped->outputBytes;
    if (screen_.isTerminal()) {
        screen_.startOver();
        screen_.show(skipped->sequences);
    }
    std::string line = "[skipped " + std::to_string(skipped->outputBytes) + " bytes of output";
    if (skipped->errorBytes != 0) line += " and " + std::to_string(skipped->errorBytes) + " of standard error";
    say(line + ": this terminal fell behind " + name_ + "]");
}

// The standard error kept before we came, then what came live meanwhile.
void Attachment::showErrorHistory(Bytes kept) {
    if (!connection_.awaitingErrors) return;
    connection_.awaitingErrors = false;
    writeAll(STDERR_FILENO, kept);
    writeAll(STDERR_FILENO, connection_.heldErrors.bytes());
    connection_.heldErrors.clear();
}

void Attachment::showErrorOutput(Bytes bytes) {
    if (connection_.awaitingErrors) return connection_.heldErrors.append(bytes);
    writeAll(STDERR_FILENO, bytes);
}

void Attachment::passOnEndOfInput() {
    if (!inputEnded_ || !connection_.mayEndInput || connection_.inputEndSent || connection_.awaitingInputStart) return;
    link_->queueFrame(FrameType::endInput, {});
    connection_.inputEndSent = true;
}

void Attachment::sendWindowSize() {
    if (link_ == nullptr || options_.watchOnly) return;
    if (auto size = localWindowSize()) link_->queueResize(size->first, size->second);
}

// The held output as it came, for a session that will not answer; an erase of the
// scrollback is still left out of the replay.
void Attachment::releaseHeldOutput() {
    if (!connection_.awaitingModes) return;
    connection_.awaitingModes = false;
    connection_.held.release(screen_);
    noteShown();
}

// The modes in force where the replay starts, then the replay from that safe point.
void Attachment::showReplay(const ByteBuffer& answer) {
    if (connection_.awaitingOffset && seenBefore_) {
        connection_.modesAnswer = answer;  // shown once it is known what the window has seen
        return;
    }
    if (!connection_.awaitingModes || answer.size() < 4) return releaseHeldOutput();
    if (showUnseenReplay(answer)) return;
    connection_.awaitingModes = false;
    screen_.show(answer.bytes().subspan(4));
    connection_.held.release(screen_, readU32BigEndian(answer.data()));
    noteShown();
}

// Where the window left off, when the replay holds it and the main screen was shown there:
// the modes in force at the start of that line (or of the last screenful, drawn over the
// window's screen, when that is earlier), then the replay from there. False when the whole
// replay is to be shown.
bool Attachment::showUnseenReplay(const ByteBuffer& answer) {
    if (!seenBefore_ || !connection_.replayEndOffset) return false;
    Bytes replay = connection_.held.replay();
    std::size_t skip = std::min<std::size_t>(readU32BigEndian(answer.data()), replay.size());
    std::uint64_t replayStartOffset = *connection_.replayEndOffset - replay.size();
    if (*seenBefore_ < replayStartOffset + skip || *seenBefore_ > *connection_.replayEndOffset) return false;
    ModeTracker modes;
    modes.feed(answer.bytes().subspan(4));
    std::optional<WindowSize> window;
    if (auto size = localWindowSize()) window = WindowSize{size->first, size->second};
    ReplayStart start =
        unseenReplayStart(modes, replay.subspan(skip), *seenBefore_ - replayStartOffset - skip, window);
    // A program on the alternate screen is drawn whole: that screen keeps no scrollback to
    // fill, and a program that does not redraw on its own would leave it blank.
    if (start.onAlternateScreen) return false;
    connection_.awaitingModes = false;
    screen_.show(start.modes.bytes());
    connection_.held.release(screen_, skip + start.skip);
    noteShown();
    return true;
}

void Attachment::takeReplayOffset(Bytes payload) {
    if (payload.size() != 8) return;
    connection_.replayEndOffset = readU64BigEndian(payload.data());
    connection_.awaitingOffset = false;
    if (std::optional<ByteBuffer> answer = std::exchange(connection_.modesAnswer, std::nullopt)) showReplay(*answer);
}

std::optional<std::uint64_t> Attachment::outputEnd() const {
    if (!connection_.replayEndOffset) return std::nullopt;
    return *connection_.replayEndOffset + connection_.liveBytes;
}

// Takes the payload's bytes: held output keeps them without a copy.
void Attachment::showOutput(ByteBuffer& payload) {
    if (connection_.replayEnded) connection_.liveBytes += payload.size();
    if (connection_.connected) connection_.connected->offset += payload.size();
    if (connection_.awaitingModes) return connection_.held.add(std::move(payload), connection_.replayEnded);
    // Standard output may go elsewhere (a pipe to tee) and still reach this terminal, which
    // would answer the replay's queries as if typed.
    if (!connection_.replayEnded && terminal_.interactive()) {
        for (Bytes piece : cleanReplayPieces(payload.bytes())) screen_.show(piece);
    } else {
        screen_.show(payload.bytes());
    }
    noteShown();
}

// What this connection received is on the screen: a next connection resumes after it.
void Attachment::noteShown() {
    if (connection_.connected) position_ = connection_.connected;
}

std::optional<std::size_t> Attachment::detachKeyIn(Bytes typed) const {
    if (!terminal_.interactive() || terminal_.style() != TerminalMode::Style::raw || !options_.detachKey) {
        return std::nullopt;
    }
    if (std::optional<KeyMatch> key = findKey(typed, *options_.detachKey)) return key->offset;
    return std::nullopt;
}

// Relays typed bytes; the detach key ends the relay after what came before it.
std::optional<Ending> Attachment::readInput() {
    std::array<std::uint8_t, 65536> buffer;
    ssize_t n = readRetrying(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) {
        inputOpen_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        // End of file (Ctrl-D at the start of a line, on a terminal in line mode): a pipe
        // job's input ends after what was typed.
        inputEnded_ = !inputOpen_;
        passOnEndOfInput();
        return std::nullopt;
    }
    Bytes typed(buffer.data(), static_cast<std::size_t>(n));
    if (!probe_) return takeTyped(typed);
    ByteBuffer keys = probe_->filter(typed);  // the terminal's answers are no keys
    noteLateAnswers();
    if (std::optional<Ending> ending = takeTyped(keys.bytes())) return ending;
    return checkProbe();
}

std::optional<Ending> Attachment::takeTyped(Bytes typed) {
    if (typed.empty()) return std::nullopt;
    // Over a transport that has not answered yet, keys are dropped like those typed while
    // the link was down: they would reach the program late, out of their context.
    bool dropping = local_ == nullptr && !connection_.connected;
    if (std::optional<std::size_t> keyAt = detachKeyIn(typed)) {
        if (!dropping && !options_.watchOnly) {
            connection_.awaitingInputStart = false;  // what was held goes, as on a local attach
            for (Bytes bytes : {connection_.heldInput.bytes(), typed.first(*keyAt)}) {
                if (!bytes.empty()) link_->queueInput(bytes);
            }
        }
        link_->sendQueued(1000);
        return Ending::detached;
    }
    if (dropping || options_.watchOnly) {
        droppedKeys_ += typed.size();
    } else {
        sendInput(typed);
    }
    return std::nullopt;
}

void Attachment::takeFrame(Frame& frame) {
    switch (frame.kind()) {
        case FrameType::output:
            showOutput(frame.payload);
            break;
        case FrameType::replayEnd:
            connection_.replayEnded = true;
            if (!connection_.awaitingModes) noteShown();  // an empty replay is shown too
            break;
        case FrameType::errorOutput:
            showErrorOutput(frame.payload.bytes());
            break;
        case FrameType::errorHistory:
            showErrorHistory(frame.payload.bytes());
            break;
        case FrameType::notice:
            if (frame.payload.size() == 1) connection_.noticeReason = static_cast<NoticeReason>(frame.payload.data()[0]);
            break;
        case FrameType::exitStatus:
            if (frame.payload.size() == 4) connection_.exitStatus = static_cast<std::int32_t>(readU32BigEndian(frame.payload.data()));
            break;
        case FrameType::welcome:
            takeWelcome(decodeNames(frame.payload.bytes()));
            break;
        case FrameType::modes:
            showReplay(frame.payload);
            break;
        case FrameType::resume:
            takeResume(frame.payload.bytes());
            break;
        case FrameType::skipped:
            takeSkipped(frame.payload.bytes());
            break;
        case FrameType::replayOffset:
            takeReplayOffset(frame.payload.bytes());
            break;
        case FrameType::inputAck:
            takeInputAck(frame.payload.bytes());
            break;
        default:
            break;
    }
}

// Takes what the session sent; an end of the connection tells why it ended.
std::optional<Ending> Attachment::readSession() {
    SessionLink::Received received = link_->receive();
    if (received == SessionLink::Received::nothingYet) connection_.pausedForTerminal = false;  // caught up
    if (received == SessionLink::Received::someBytes) connection_.lastHeard = std::chrono::steady_clock::now();
    while (std::optional<Frame> frame = link_->nextFrame()) takeFrame(*frame);
    // The exit status comes after all output; the daemon then waits for us to leave.
    if (connection_.exitStatus && !awaitingAnswers()) return Ending::sessionEnded;
    if (received == SessionLink::Received::closed || received == SessionLink::Received::failed) {
        return closedBecause();
    }
    return std::nullopt;
}

// Why the daemon closed the connection: its notice says, and without one the session's
// state and this client's own lag tell.
Ending Attachment::closedBecause() const {
    if (connection_.exitStatus) return Ending::sessionEnded;
    if (connection_.noticeReason) {
        switch (*connection_.noticeReason) {
            case NoticeReason::takenOver: return Ending::takenOver;
            case NoticeReason::lagDropped: return Ending::lagDropped;
            case NoticeReason::killed: return Ending::killed;
            case NoticeReason::detached: return Ending::detachedElsewhere;
            case NoticeReason::sideClientsFull:
            case NoticeReason::outOfDescriptors: return Ending::turnedAway;
        }
    }
    if (local_ == nullptr) return Ending::linkLost;
    if (!sessionAlive(*local_)) return Ending::sessionVanished;
    if (options_.watchOnly) return Ending::lagDropped;  // nobody takes a watcher's place
    return connection_.pausedForTerminal ? Ending::lagDropped : Ending::takenOver;
}

// Ctrl-Z does not reach us in raw mode; SIGTSTP from elsewhere hands the terminal back as
// it was, and SIGCONT takes it again and has the program redraw.
void Attachment::suspend() {
    screen_.leave();
    screen_.drain(drainTimeoutMs);
    terminal_.restore();
    SignalPipe::stopProcess();
}

void Attachment::resume() {
    terminal_.enter();
    screen_.enter();
    sendWindowSize();  // the same size again still makes the program redraw
}

std::optional<Ending> Attachment::handleSignal(int number) {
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
            if (terminal_.style() == TerminalMode::Style::lines) return Ending::detached;
            signal_ = number;
            return Ending::signalled;
        default:
            signal_ = number;
            return Ending::signalled;
    }
}

// A proxy sends a heartbeat after 1.5 s without other frames: a link that brings nothing
// for this long has frozen (a laptop asleep, a NAT that forgot the flow), and is given up
// on well before ssh's own keep-alives would notice, or any CORVEL_SSH at all.
constexpr auto heartbeatSilence = std::chrono::seconds(4);

// How long the link may still stay silent; nothing without heartbeats. While the session is
// not read (the terminal fell behind) silence says nothing of the link.
std::optional<int> Attachment::heartbeatSilenceLeftMs(bool reading) {
    if (!connection_.heartbeat) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (!reading) connection_.lastHeard = now;
    auto left = connection_.lastHeard + heartbeatSilence - now;
    return std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

Ending Attachment::run(SignalPipe& signals) {
    // Frames read before the relay began come first.
    while (std::optional<Frame> frame = link_->nextFrame()) takeFrame(*frame);
    if (connection_.exitStatus && !awaitingAnswers()) return Ending::sessionEnded;
    for (;;) {
        bool readSessionNow = !screen_.backlogged();
        if (!readSessionNow) connection_.pausedForTerminal = true;
        // Input waits while the session has not taken what came before it. A terminal is
        // read all the same, so that the detach key is seen: a person types far less.
        bool readInputNow = inputOpen_ && (link_->queuedBytes() < SessionLink::queueLimit || terminal_.interactive());
        std::array<pollfd, 5> set{{
            {readInputNow ? STDIN_FILENO : -1, POLLIN, 0},
            {readSessionNow ? link_->fd() : -1, POLLIN, 0},
            {link_->hasQueuedBytes() ? link_->writeFd() : -1, POLLOUT, 0},
            {signals.fd(), POLLIN, 0},
            {screen_.hasQueued() ? screen_.fd() : -1, POLLOUT, 0},
        }};
        std::optional<int> silenceLeftMs = heartbeatSilenceLeftMs(readSessionNow);
        if (silenceLeftMs == 0) {
            connection_.wentSilent = true;
            return Ending::linkLost;
        }
        int waitMs = silenceLeftMs.value_or(-1);
        if (probe_) {
            int probeLeftMs = msUntil(probeDeadline_);
            waitMs = waitMs < 0 ? probeLeftMs : std::min(waitMs, probeLeftMs);
        }
        if (platform::pollDescriptors(set.data(), set.size(), waitMs) < 0 && errno != EINTR) {
            return Ending::sessionVanished;
        }
        if (std::optional<Ending> ending = checkProbe()) return *ending;
        if (set[3].revents) {
            while (std::optional<int> number = signals.next()) {
                if (auto ending = handleSignal(*number)) return *ending;
            }
        }
        if (set[4].revents) screen_.flush();
        if (set[2].revents) link_->flush();
        if (set[1].revents) {
            if (auto ending = readSession()) return *ending;
        }
        if (set[0].revents) {
            if (auto ending = readInput()) return *ending;
        }
        if (!link_->flush() && readSessionNow) {
            if (auto ending = readSession()) return *ending;
        }
    }
}

void Attachment::say(const std::string& line) {
    if (screen_.isTerminal() && ::isatty(STDERR_FILENO) == 1) {
        screen_.sayOnOwnLine(line);
    } else {
        tellUser(line);
    }
}

std::optional<Ending> Attachment::waitOffline(int timeoutMs, SignalPipe& signals, std::span<const int> wakeOn) {
    link_ = nullptr;
    Deadline deadline{std::chrono::milliseconds(timeoutMs)};
    std::vector<pollfd> set;
    for (;;) {
        if (deadline.passed()) return std::nullopt;
        set.assign({
            {inputOpen_ ? STDIN_FILENO : -1, POLLIN, 0},
            {signals.fd(), POLLIN, 0},
            {screen_.hasQueued() ? screen_.fd() : -1, POLLOUT, 0},
        });
        for (int fd : wakeOn) set.push_back({fd, POLLIN, 0});
        if (platform::pollDescriptors(set.data(), set.size(), deadline.msLeft()) < 0 && errno != EINTR) return std::nullopt;
        if (set[1].revents) {
            while (std::optional<int> number = signals.next()) {
                if (auto ending = handleSignal(*number)) return *ending;
            }
        }
        if (set[2].revents) screen_.flush();
        if (set[0].revents) {
            std::array<std::uint8_t, 4096> buffer;
            ssize_t n = readRetrying(STDIN_FILENO, buffer.data(), buffer.size());
            if (n <= 0) {
                inputOpen_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                inputEnded_ = !inputOpen_;
                continue;
            }
            Bytes typed(buffer.data(), static_cast<std::size_t>(n));
            if (detachKeyIn(typed)) return Ending::detached;
            droppedKeys_ += typed.size();
        }
        if (std::any_of(set.begin() + 3, set.end(), [](const pollfd& entry) { return entry.revents != 0; })) {
            return std::nullopt;
        }
    }
}

void Attachment::leaveScreen(const std::optional<std::string>& message) {
    releaseHeldOutput();
    showErrorHistory({});
    swallowProbeAnswers();
    screen_.leave();
    bool onScreen = message && screen_.isTerminal() && ::isatty(STDERR_FILENO) == 1;
    if (onScreen) screen_.show(asBytes(*message + "\r\n"));
    screen_.drain(drainTimeoutMs);
    terminal_.restore();
    if (message && !onScreen) tellUser(*message);
}

// On a terminal the farewell joins the queue: a stopped terminal never holds the client up
// for longer than the drain's time-out.
int Attachment::finish(Ending ending) {
    Farewell farewell = farewellFor(ending, connection_.exitStatus, signal_, name_, terminal_.interactive(),
                                    connection_.noticeReason);
    if (options_.watchOnly && ending == Ending::detached) farewell.message = "[stopped watching " + name_ + "]";
    leaveScreen(farewell.message);
    return farewell.exitCode;
}

}  // namespace corvel::tool
