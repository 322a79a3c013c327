// Telling a client why it is being closed, for clients that asked ("notices").

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "link/client_link.h"
#include "system/io.h"

namespace corvel {
namespace {

// How long a daemon about to end waits for a held client's socket to take its notice.
constexpr int finalNoticeWaitMs = 200;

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

}  // namespace

void decideNotice(ClientLink& link, NoticeReason reason) {
    if (!link.noticed || link.noticed->decided) return;
    link.noticed->decided = true;
    auto byte = static_cast<std::uint8_t>(reason);
    appendFrameHeader(link.noticed->pending, static_cast<std::uint8_t>(FrameType::notice), 1);
    link.noticed->pending.append(Bytes(&byte, 1));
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
