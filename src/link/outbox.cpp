#include "link/client_link.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "system/io.h"

namespace corvel {
namespace {

constexpr std::size_t writeChunk = 65'536;  // most bytes one write to the client carries

constexpr std::size_t maxPieces = 2 * maxBatchedFrames + 1;

// Writes `pieces` straight from where they lie, in one call, when nothing waits ahead of
// them. The number of bytes written, or nothing when the client's socket failed.
std::optional<std::size_t> writeDirectly(ClientLink& link, std::span<const Bytes> pieces) {
    std::array<iovec, maxPieces> vector{};
    int count = 0;
    std::size_t total = 0;
    for (Bytes piece : pieces) {
        if (piece.empty()) continue;
        // iovec's base is not const, though sendmsg only reads through it.
        vector[static_cast<std::size_t>(count++)] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
        total += piece.size();
    }
    ssize_t n;
    do {
        n = sendPiecesNoSignal(link.client, vector.data(), count);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
    // A socket that took less than all of it is full: wait for poll before writing again.
    link.clientFull = written < total;
    return written;
}

// Queues `pieces` for the client, writing what the socket takes now; only the rest is copied
// into the outbox.
void queuePieces(ClientLink& link, std::span<const Bytes> pieces) {
    std::size_t written = 0;
    // A socket that was full a moment ago is written again once poll reports room.
    if (link.outbox.empty() && !link.clientFull) {
        std::optional<std::size_t> result = writeDirectly(link, pieces);
        if (!result) {
            retireClient(link);
            return;
        }
        written = *result;
    }
    for (Bytes piece : pieces) {
        std::size_t skipped = std::min(written, piece.size());
        written -= skipped;
        link.outbox.append(piece.subspan(skipped));
    }
    // A client this far behind loses the session; what it sent still counts.
    if (link.outbox.size() > outboxLimit) retireClient(link);
}

// Bytes waiting in a socket to be read.
std::size_t unreadBytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

}  // namespace

void sendFrame(ClientLink& link, FrameType type, Bytes payload) {
    sendFrame(link, type, payload, {});
}

void sendFrame(ClientLink& link, FrameType type, Bytes first, Bytes second) {
    if (link.client < 0) return;
    auto header = frameHeader(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(first.size() + second.size()));
    std::array<Bytes, 3> pieces{Bytes(header), first, second};
    queuePieces(link, pieces);
}

void postFrame(ClientLink& link, FrameType type, Bytes payload) {
    if (link.client < 0) return;
    appendFrameHeader(link.outbox, static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payload.size()));
    link.outbox.append(payload);
}

void sendFrames(ClientLink& link, FrameType type, std::span<const Bytes> payloads) {
    while (link.client >= 0 && !payloads.empty()) {
        std::size_t count = std::min(payloads.size(), maxBatchedFrames);
        std::array<std::array<std::uint8_t, frameHeaderSize>, maxBatchedFrames> headers{};
        std::array<Bytes, maxPieces> pieces{};
        for (std::size_t i = 0; i < count; ++i) {
            headers[i] = frameHeader(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payloads[i].size()));
            pieces[2 * i] = headers[i];
            pieces[2 * i + 1] = payloads[i];
        }
        queuePieces(link, std::span<const Bytes>(pieces.data(), 2 * count));
        payloads = payloads.subspan(count);
    }
}

bool flushOutbox(ClientLink& link) {
    while (link.client >= 0 && !link.outbox.empty()) {
        std::size_t length = std::min(link.outbox.size(), writeChunk);
        ssize_t n = sendNoSignal(link.client, link.outbox.data(), length);
        if (n > 0) {
            link.outbox.consume(static_cast<std::size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno == EINTR) {
            continue;
        } else {
            link.clientFull = errno == EAGAIN || errno == EWOULDBLOCK;
            return link.clientFull;
        }
    }
    return true;
}

void retireClient(ClientLink& link) {
    DepartingClient leaving;
    leaving.stream = std::exchange(link.stream, ClientStream());
    if (link.client >= 0) {
        leaving.fd = std::exchange(link.client, -1);
        leaving.unread = unreadBytes(leaving.fd);
        link.outbox.clear();
        link.clientFull = false;
        link.extensions.clear();
        if (leaving.unread > 0) {
            ::shutdown(leaving.fd, SHUT_WR);
        } else {
            ::close(std::exchange(leaving.fd, -1));
        }
    }
    if (leaving.fd >= 0 || !leaving.stream.unhandled.empty()) link.departing.push_back(std::move(leaving));
}

void dropClient(ClientLink& link) {
    if (link.client < 0) return;
    ::close(link.client);
    link.client = -1;
    link.outbox.clear();
    link.clientFull = false;
    link.extensions.clear();
}

void closeDepartingClients(ClientLink& link) {
    for (const DepartingClient& client : link.departing) {
        if (client.fd >= 0) ::close(client.fd);
    }
    link.departing.clear();
}

}  // namespace corvel
