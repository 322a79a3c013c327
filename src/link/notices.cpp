// Telling a client why it is being closed, for clients that asked ("notices").

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "link/client_link.h"
#include "system/io.h"

namespace corvel {
namespace {

// How long a daemon about to end waits for a held client's socket to take its notice.
constexpr int finalNoticeWaitMs = 200;
// How long a connection turned away from the session's socket may take to send its first
// frame, which says whether it wants to be told why. The loop waits for it, so this is short;
// it happens only while the daemon has no descriptor to spare.
constexpr int firstFrameWaitMs = 100;
// More than a hello asking for every extension takes.
constexpr std::size_t firstFrameReadLimit = 8192;

void closeNoticed(ClientLink& link) {
    ::shutdown(link.noticed->fd, SHUT_WR);
    ::close(link.noticed->fd);
    link.noticed.reset();
}

// Writes what the socket takes now; false when the client is gone.
bool writePending(NoticedClient& noticed) {
    while (!noticed.pending.empty()) {
        ssize_t n = sendNoSignal(noticed.fd, noticed.pending.data(), noticed.pending.size());
        if (n > 0) {
            noticed.pending.consume(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

void appendFrame(ByteBuffer& out, FrameType type, Bytes payload) {
    appendFrameHeader(out, static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
}

// Whether the connection's first frame, given a moment to arrive, is a hello asking for
// notices.
bool asksForNotices(int fd) {
    FrameAssembler frames;
    std::array<std::uint8_t, firstFrameReadLimit> buffer;
    std::size_t taken = 0;
    Deadline deadline{std::chrono::milliseconds(firstFrameWaitMs)};
    while (!frames.hasFrame() && taken < buffer.size()) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, deadline.msLeft()) <= 0) return false;
        ssize_t n = readRetrying(fd, buffer.data(), buffer.size() - taken);
        if (n <= 0) return false;
        taken += static_cast<std::size_t>(n);
        frames.feed(Bytes(buffer.data(), static_cast<std::size_t>(n)));
    }
    std::optional<Frame> first = frames.next();
    if (!first || first->kind() != FrameType::hello) return false;
    std::vector<std::string> names = decodeNames(first->payload.bytes());
    return std::find(names.begin(), names.end(), extension::notices) != names.end();
}

}  // namespace

void turnAwayClient(int fd, NoticeReason reason, bool onRequest) {
    ByteBuffer reply;
    bool told = !onRequest || asksForNotices(fd);
    if (onRequest && told) appendFrame(reply, FrameType::welcome, asBytes(extension::notices));
    if (told) appendFrame(reply, FrameType::notice, noticePayload(reason).bytes());
    // A few bytes into an empty socket: one call takes them, and it is never waited for.
    if (!reply.empty()) (void)sendNoSignal(fd, reply.data(), reply.size());
    // What the client sent is read first: closing over unread bytes may reset the
    // connection, and some systems then drop what it had not read yet.
    std::array<std::uint8_t, 4096> ignored;
    (void)readRetrying(fd, ignored.data(), ignored.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void decideNotice(ClientLink& link, NoticeReason reason) {
    if (!link.noticed || link.noticed->decided) return;
    link.noticed->decided = true;
    appendFrame(link.noticed->pending, FrameType::notice, noticePayload(reason).bytes());
    serveNoticedClient(link);
}

void serveNoticedClient(ClientLink& link) {
    if (!link.noticed) return;
    bool alive = writePending(*link.noticed);
    if (!alive || (link.noticed->decided && link.noticed->pending.empty())) closeNoticed(link);
}

void giveUpNotice(ClientLink& link, NoticeReason reason) {
    decideNotice(link, reason);
    if (link.noticed) closeNoticed(link);
}

void finishNotice(ClientLink& link, NoticeReason reason) {
    decideNotice(link, reason);
    Deadline deadline{std::chrono::milliseconds(finalNoticeWaitMs)};
    while (link.noticed && !deadline.passed()) {
        pollfd entry{link.noticed->fd, POLLOUT, 0};
        if (::poll(&entry, 1, deadline.msLeft()) < 0 && errno != EINTR) break;
        serveNoticedClient(link);
    }
    if (link.noticed) closeNoticed(link);
}

}  // namespace corvel
