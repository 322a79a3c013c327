/*
 * Lets a client go without losing the input it had already sent. retireClient hands over bytes
 * already read, then queues the socket in session.departing together with its byte count and
 * decoder. readDepartingClient works through that queue from the front, one read per call, and
 * departingMayBeRead tells when such a call is due.
 */
#include "link/departing_clients.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "link/child_input.h"
#include "link/client_messages.h"
#include "util/io.h"

namespace corvel {
namespace {

// Bytes waiting in a socket to be read.
std::size_t unreadBytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

// The decoder keeps its place between calls, so a frame split across two reads continues in the
// second.
void takeInput(Session& session, FrameDecoder& decoder, Bytes bytes) {
    while (std::optional<FramePiece> piece = decoder.next(bytes)) {
        if (static_cast<FrameType>(piece->type) == FrameType::input) session.childInput.append(piece->bytes);
    }
}

// Takes the input from the bytes read but not acted on yet, forgets the stream and returns
// where its decoding stood.
FrameDecoder finishStream(Session& session) {
    takeInput(session, session.inboxDecoder, session.inbox.bytes());
    // Copied before the reset, which forgets the partial frame that the socket's remaining bytes
    // may complete.
    FrameDecoder where = session.inboxDecoder;
    resetClientStream(session);
    flushChildInput(session);
    return where;
}

void closeOldest(Session& session) {
    ::close(session.departing.front().fd);
    session.departing.pop_front();
}

}  // namespace

void retireClient(Session& session) {
    if (session.client < 0) return;
    DepartingClient leaving;
    leaving.fd = std::exchange(session.client, -1);
    // Counted once, here; a failed count gives 0, and the socket is then closed below.
    leaving.unread = unreadBytes(leaving.fd);
    session.outbox.clear();
    session.clientFull = false;
    // Its socket's bytes continue the stream from where the bytes already read end.
    leaving.decoder = finishStream(session);
    if (leaving.unread == 0 || session.exitCode) {
        ::close(leaving.fd);
        return;
    }
    ::shutdown(leaving.fd, SHUT_WR);
    session.departing.push_back(leaving);
}

void retireStream(Session& session) { finishStream(session); }

bool departingMayBeRead(const Session& session) {
    return !session.departing.empty() && !session.exitCode && session.childInput.size() < childInputLimitBytes;
}

// The queue must not be empty.
void readDepartingClient(Session& session) {
    DepartingClient& oldest = session.departing.front();
    // With 100 bytes left and a larger buffer this asks for 100, so later arrivals stay unread.
    std::size_t wanted = std::min(oldest.unread, session.bufferSize);
    ssize_t n = readRetrying(oldest.fd, session.readBuffer.get(), wanted);
    if (n > 0) {
        oldest.unread -= static_cast<std::size_t>(n);
        takeInput(session, oldest.decoder, Bytes(session.readBuffer.get(), static_cast<std::size_t>(n)));
        flushChildInput(session);
    }
    // An end of file before the count runs out also finishes the client; a read that would merely
    // block keeps it queued.
    bool failed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (failed || oldest.unread == 0) closeOldest(session);
}

void closeDepartingClients(Session& session) {
    while (!session.departing.empty()) closeOldest(session);
}

}  // namespace corvel
