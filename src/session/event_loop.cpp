#include "session/event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "session/client_input.h"
#include "session/shutdown.h"
#include "session/side_door.h"
#include "session/socket_file.h"
#include "term/replay.h"
#include "term/terminal_answers.h"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

// The foreground group is looked at this long after terminal traffic, and again this long
// after the traffic that came meanwhile: a new foreground group is recorded at once to a
// person, while a flood costs one look per interval.
constexpr auto foregroundSettle = std::chrono::milliseconds(100);
// A terminal hands over at most about 4 KiB per read. After a read this large, more output
// is usually waiting, so the loop reads on without polling first; after a small one (an
// echoed key) it goes back to poll. It reads on only while the client keeps up: output
// queued for a client that lags would only take the processor from it. The bound keeps the
// client and newcomers served: four reads already save most of the polls under a flood,
// while longer runs let a flooding child crowd out a newcomer reading its replay.
constexpr ssize_t readOnThreshold = 1024;
constexpr std::size_t readOnOutboxLimit = 65'536;
constexpr std::size_t readsPerPass = 4;
static_assert(readsPerPass <= maxBatchedFrames);

// The poll set, rebuilt every pass in this order and served in the same order: admit a
// newcomer first, read the child before writing to it, serve the client's bytes after the
// output of the same pass, and a departing client's input before the attached client's.
// The side socket's entries follow these.
enum Entry {
    listenerEntry,
    outputEntry,
    errorEntry,
    departingEntry,
    clientEntry,
    childInputEntry,
    childEndEntry,
    socketWatchEntry,
    restoreRequestEntry,
    noticedEntry,
    entryCount
};
using PollSet = std::vector<pollfd>;

// A reader that asked for lossless flow and is behind holds the program's output back: the
// program stalls once its terminal or pipe is full, and the reader loses nothing.
bool outputHeldBack(const Session& session) {
    return holdsOutputBack(session.link) || (!session.side.path.empty() && watcherHoldsOutputBack(session));
}

// Rebuilt in place, so that a pass allocates nothing once the set has reached its size.
void buildPollSet(const Session& session, PollSet& set) {
    const Child& child = session.child;
    const ClientLink& link = session.link;
    bool childRunning = !child.exitCode;
    set.assign(entryCount, pollfd{-1, 0, 0});
    set[listenerEntry] = {acceptingConnections(session) ? session.listener : -1, POLLIN, 0};
    bool heldBack = outputHeldBack(session);
    set[outputEntry] = {outputRead(child) && !heldBack ? child.readFD : -1, POLLIN, 0};
    bool errorPolled = childRunning && child.errorFD >= 0 && child.errorOpen && !heldBack;
    set[errorEntry] = {errorPolled ? child.errorFD : -1, POLLIN, 0};
    set[departingEntry] = {departingMayBeRead(session) ? link.departing.front().fd : -1, POLLIN, 0};
    // While the client may not be read it is polled only for writing, if at all: a hang-up
    // it reports then would wake every pass.
    bool readClient = clientMayBeRead(session);
    // A client that skips output is told so once its socket has room.
    bool writeClient = !link.outbox.empty() || (link.skipping && link.clientFull);
    short clientEvents = static_cast<short>((readClient ? POLLIN : 0) | (writeClient ? POLLOUT : 0));
    set[clientEntry] = {clientEvents != 0 ? link.client : -1, clientEvents, 0};
    bool inputWaiting = childRunning && !child.input.empty();
    set[childInputEntry] = {inputWaiting ? child.writeFD : -1, POLLOUT, 0};
    set[childEndEntry] = {child.endSignal, POLLIN, 0};
    set[socketWatchEntry] = {session.socketWatch.fd(), POLLIN, 0};
    set[restoreRequestEntry] = {session.restoreRequests, POLLIN, 0};
    bool noticeWaiting = link.noticed && !link.noticed->pending.empty();
    set[noticedEntry] = {noticeWaiting ? link.noticed->fd : -1, POLLOUT, 0};
    if (!session.side.path.empty()) addSidePollEntries(session, set);
}

// When a replaced client that waits for its notice is told it was taken over.
std::optional<Clock::time_point> noticeDecisionDue(const Session& session) {
    const std::optional<NoticedClient>& noticed = session.link.noticed;
    if (!noticed || noticed->decided) return std::nullopt;
    return noticed->decideBy;
}

// The loop sleeps until something happens; only the wait for an ended child's status, a
// foreground check after traffic, an unwatched socket file, a notice to decide and a status
// file to write again set a limit.
int pollTimeoutFor(const Session& session, Clock::time_point now) {
    int timeout = childEndWaitMs(session.child);
    for (const auto& due : {session.foregroundCheckAt, session.socketCheckAt, noticeDecisionDue(session),
                            sideDeadline(session), watcherOutputDue(session), session.statusRetryAt,
                            session.acceptsPausedUntil}) {
        if (!due) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        int ms = left > 0 ? static_cast<int>(left) : 0;
        if (timeout < 0 || ms < timeout) timeout = ms;
    }
    return timeout;
}

// The queries in output that no terminal sees are answered by the session: the program reads
// the answers after the input sent before them.
void answerForAbsentTerminal(Session& session) {
    std::vector<TerminalQuery> queries = session.currentModes.takeQueries();
    if (queries.empty() || session.link.client >= 0) return;
    auto [rows, columns] = terminalSize(session.child).value_or(std::pair(session.launch.rows, session.launch.columns));
    for (const TerminalQuery& query : queries) {
        ByteBuffer answer = answerTo(query, session.currentModes, rows, columns, session.terminalReport);
        if (!answer.empty()) writeInput(session.child, answer.bytes());
    }
}

// Keeps the output for replays; the bytes it pushes out of the history move the modes at its
// start along.
void recordOutput(Session& session, Bytes bytes) {
    session.outputTotal += bytes.size();
    session.currentModes.feed(bytes);
    if (session.answerQueries) answerForAbsentTerminal(session);
    RingBuffer& history = session.history;
    std::size_t total = history.size() + bytes.size();
    if (total <= history.limit()) {
        history.append(bytes);
        return;
    }
    for (Bytes dropped : history.oldest(total - history.limit())) session.historyStartModes.feed(dropped);
    if (bytes.size() > history.limit()) session.historyStartModes.feed(bytes.first(bytes.size() - history.limit()));
    history.append(bytes);
}

void sendExitStatus(Session& session) {
    if (session.link.client < 0) return;
    resumeSkippedOutput(session, session.link, true);
    sendFrame(session.link, FrameType::exitStatus, exitStatusPayload(*session.child.exitCode).bytes());
    session.exitStatusSent = true;
}

// Makes the newcomer the client: the history, replayEnd, the exit status once the child has
// ended, and a redraw of the terminal for it. Input that earlier clients had sent before it
// came still goes first; half a frame of theirs is never read as the start of its stream.
void admitClient(Session& session) {
    Accepted accepted = acceptClient(session.listener, historyLimit, session.spareFD);
    if (!admissible(session, accepted, false)) return;
    int fd = accepted.fd;
    retireClient(session.link, Retirement::replaced);
    settleDepartingClients(session);
    session.link.client = fd;
    session.clientHeardAt = Clock::now();
    std::array<Bytes, 2> replay = session.history.segments();
    if (!session.history.empty()) sendFrame(session.link, FrameType::output, replay[0], replay[1]);
    ReplayStart start = replayStart(session.historyStartModes, replay);
    session.replayModes = modesPayload(start.skip, start.modes.bytes());
    sendFrame(session.link, FrameType::replayEnd, {});
    // A terminal session has no separate standard error: a client that asks is told so with
    // an empty errorHistory rather than left waiting for one.
    session.replayErrors = session.pipeMode ? session.errorHistory.contents() : ByteBuffer();
    session.replayEndOffset = session.outputTotal;
    if (session.child.exitCode) sendExitStatus(session);
    if (!session.pipeMode) signalWindowChange(session.child);
}

void noteTerminalTraffic(Session& session, Clock::time_point now) {
    if (session.pipeMode) return;
    session.lastTerminalTraffic = now;
    if (!session.foregroundCheckAt) {
        session.foregroundCheckAt = now + foregroundSettle;
        session.foregroundCheckPlanned = now;
    }
}

// Records a new foreground group; after traffic since this check was planned, one more
// check follows, so the last look always comes a while after the last traffic.
void checkForegroundGroup(Session& session, Clock::time_point now) {
    if (!session.foregroundCheckAt || now < *session.foregroundCheckAt) return;
    session.foregroundCheckAt.reset();
    bool namesChanged = session.currentModes.title() != session.statusTitle ||
                        session.currentModes.directoryUrl() != session.statusDirectoryUrl;
    if (noteForegroundGroup(session.child) || namesChanged) writeStatus(session);
    if (session.lastTerminalTraffic > session.foregroundCheckPlanned) noteTerminalTraffic(session, now);
}

void readErrorOutput(Session& session) {
    Child& child = session.child;
    ssize_t n = ::read(child.errorFD, session.readBuffer.get(), bufferSize);
    if (n > 0) {
        Bytes bytes(session.readBuffer.get(), static_cast<std::size_t>(n));
        session.errorHistory.append(bytes);
        sendFrame(session.link, FrameType::errorOutput, bytes);
        sendErrorOutputToWatchers(session, bytes);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        child.errorOpen = false;  // polling it further would only spin
    }
}

// What the child wrote to standard error before its output ended is still delivered, ahead
// of its exit status. Only what is there now is read: the child may still be running.
void drainErrorOutput(Session& session) {
    while (session.child.errorFD >= 0 && session.child.errorOpen) {
        pollfd entry{session.child.errorFD, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0) return;
        readErrorOutput(session);
    }
}

// The exit status follows every byte of output and standard error.
void recordChildEnd(Session& session) {
    drainErrorOutput(session);
    recordExitCode(session.child);
    sendExitStatus(session);
    tellSideClientsOfEnd(session);
    // Input the child will never read is dropped; frames waiting behind it may act now.
    settleDepartingClients(session);
    resumeClientInput(session);
}

// Each read becomes one output frame, however many reads a pass makes. The reads of a pass
// land one after another in the read buffer and their frames go to the client in one write.
void readOutput(Session& session) {
    std::array<Bytes, readsPerPass> frames{};
    std::size_t count = 0;
    std::size_t used = 0;
    bool ended = false;
    while (count < readsPerPass) {
        ssize_t n = ::read(session.child.readFD, session.readBuffer.get() + used, bufferSize - used);
        if (n > 0) {
            Bytes bytes(session.readBuffer.get() + used, static_cast<std::size_t>(n));
            used += bytes.size();
            recordOutput(session, bytes);
            frames[count++] = bytes;
            bool roomForMore = bufferSize - used >= readOnThreshold;
            if (n < readOnThreshold || !roomForMore || session.link.outbox.size() > readOnOutboxLimit) break;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // End of file, or EIO from a terminal whose slave side has closed.
            ended = true;
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    sendFrames(session.link, FrameType::output, std::span<const Bytes>(frames.data(), count));
    if (!session.side.path.empty()) {
        bool flowing = !ended && count > 0 && frames[count - 1].size() >= static_cast<std::size_t>(readOnThreshold);
        sendOutputToWatchers(session, std::span<const Bytes>(frames.data(), count), flowing);
    }
    if (ended) noteOutputEnded(session.child);
}

void serveClient(Session& session, short events) {
    ClientLink& link = session.link;
    if ((events & (POLLOUT | POLLERR | POLLHUP)) && !link.outbox.empty() && !flushOutbox(link)) {
        retireClient(link, Retirement::failed);
        return;
    }
    if (!(events & (POLLIN | POLLERR | POLLHUP)) || link.client < 0 || !clientMayBeRead(session)) return;
    ssize_t n = ::read(link.client, session.readBuffer.get(), bufferSize);
    if (n > 0) {
        session.clientHeardAt = Clock::now();
        takeClientBytes(session, Bytes(session.readBuffer.get(), static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        dropClient(link);
    }
    // Whatever the newcomer came for, its first bytes said it: a client it replaced and that
    // was not told otherwise by them was taken over.
    decideNotice(link, NoticeReason::takenOver);
}

// Rewrites the status file when a client came or went, or the program ended, and when a
// failed write is due to be tried again. A newcomer is recorded once its replay is out: the
// write would otherwise delay the replay's delivery.
void noteClientAndEndInStatus(Session& session) {
    bool attached = session.link.client >= 0;
    bool attachedChanged = attached != session.statusSaysAttached && !(attached && !session.link.outbox.empty());
    bool watchersChanged = !session.side.path.empty() && watcherCount(session) != session.statusWatchers;
    bool retryDue = session.statusRetryAt && Clock::now() >= *session.statusRetryAt;
    if (attachedChanged || watchersChanged || retryDue || session.child.exitCode.has_value() != session.statusSaysExited) {
        writeStatus(session);
    }
}

// The session ends once the program has ended and no client is attached; a kept session
// waits until a client has been sent the exit status, and a waiter until it has it.
bool sessionOver(const Session& session) {
    if (!session.child.exitCode || session.link.client >= 0 || waiterOwedStatus(session)) return false;
    return !session.keepExited || session.exitStatusSent;
}

void runPass(Session& session, PollSet& set) {
    buildPollSet(session, set);
    if (::poll(set.data(), set.size(), pollTimeoutFor(session, Clock::now())) < 0) {
        if (errno != EINTR) cleanUp(session);
        for (pollfd& entry : set) entry.revents = 0;
    }
    auto now = Clock::now();
    if (session.acceptsPausedUntil && now >= *session.acceptsPausedUntil) session.acceptsPausedUntil.reset();
    bool socketCheckDue = session.socketCheckAt && now >= *session.socketCheckAt;
    bool socketLookDue = set[socketWatchEntry].revents != 0 || set[restoreRequestEntry].revents != 0 || socketCheckDue;
    if (socketLookDue && restoreSocketFile(session)) return;
    bool terminalTraffic = set[outputEntry].revents != 0 || (set[clientEntry].revents & POLLIN) != 0 ||
                           set[departingEntry].revents != 0 || set[childInputEntry].revents != 0;
    if (terminalTraffic) noteTerminalTraffic(session, now);
    checkForegroundGroup(session, now);
    ClientLink& link = session.link;
    // The client's socket has room again; a full one is not written to before poll says so.
    if (set[clientEntry].revents & (POLLOUT | POLLERR | POLLHUP)) link.clientFull = false;
    if (set[noticedEntry].revents != 0) serveNoticedClient(link);
    if (std::optional<Clock::time_point> due = noticeDecisionDue(session); due && now >= *due) {
        decideNotice(link, NoticeReason::takenOver);
    }

    if (set[listenerEntry].revents != 0) admitClient(session);
    if (set[outputEntry].revents != 0 && outputRead(session.child)) readOutput(session);
    if (set[errorEntry].revents != 0 && session.child.errorOpen) readErrorOutput(session);
    if (set[departingEntry].revents != 0 && departingMayBeRead(session)) readDepartingClient(session);
    // A client replaced or dropped earlier in this pass is not the one polled.
    if (set[clientEntry].revents != 0 && set[clientEntry].fd == link.client) serveClient(session, set[clientEntry].revents);
    if (set[childInputEntry].revents != 0) resumeClientInput(session);
    if (set[childEndEntry].revents != 0) reapChild(session.child);
    if (childEndDue(session.child)) recordChildEnd(session);
    if (!session.side.path.empty()) {
        // No output this pass: the flow has paused, and watchers get what was held for them.
        if (session.side.outputFlowing && set[outputEntry].revents == 0) releaseWatcherOutput(session);
        serveSideDoor(session, std::span<const pollfd>(set).subspan(entryCount));
        serveSenders(session);
        resumeSkippingWatchers(session);
    }
    resumeSkippedOutput(session, link);
    // A client retired in this pass (by a failed write) may have left input to act on, and
    // the attached client's bytes may have waited for that departed input or for room.
    settleDepartingClients(session);
    if (!session.link.stream.unhandled.empty()) resumeClientInput(session);
    if (sessionOver(session)) cleanUp(session);
    noteClientAndEndInStatus(session);
}

}  // namespace

void runEventLoop(Session& session) {
    PollSet set;
    for (;;) runPass(session, set);
}

}  // namespace corvel
