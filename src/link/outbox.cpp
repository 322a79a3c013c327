#include "link/outbox.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "link/departing_clients.h"
#include "platform/platform.h"
#include "util/io.h"

namespace corvel {
namespace {
constexpr std::size_t writeChunk = 65'536;  // most bytes one write to the client carries
}

namespace {

constexpr std::size_t maxPieces = 2 * maxBatchedFrames + 1;

// Writes `pieces` straight from where they lie, in one call, when nothing waits ahead of
// them. The number of bytes written, or nothing when the client's socket failed.
std::optional<std::size_t> writeDirectly(Session& session, std::span<const Bytes> pieces) {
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
        n = platform::sendPiecesNoSignal(session.client, vector.data(), count);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
    // A socket that took less than all of it is full: wait for poll before writing again.
    session.clientFull = written < total;
    return written;
}

// Queues `pieces` for the client, writing what the socket takes now; only the rest is copied
// into the outbox.
void queuePieces(Session& session, std::span<const Bytes> pieces) {
    std::size_t written = 0;
    // A socket that was full a moment ago is written again once poll reports room.
    if (session.outbox.empty() && !session.clientFull) {
        std::optional<std::size_t> result = writeDirectly(session, pieces);
        if (!result) {
            retireClient(session);
            return;
        }
        written = *result;
    }
    for (Bytes piece : pieces) {
        std::size_t skipped = std::min(written, piece.size());
        written -= skipped;
        session.outbox.append(piece.subspan(skipped));
    }
    // A client this far behind loses the session; what it sent still counts.
    if (session.outbox.size() > session.outboxLimit) retireClient(session);
}

}  // namespace

void sendFrame(Session& session, FrameType type, Bytes payload) {
    sendFrame(session, type, payload, {});
}

void sendFrame(Session& session, FrameType type, Bytes first, Bytes second) {
    if (session.client < 0) return;
    auto header = frameHeader(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(first.size() + second.size()));
    std::array<Bytes, 3> pieces{Bytes(header), first, second};
    queuePieces(session, pieces);
}

void sendFrames(Session& session, FrameType type, std::span<const Bytes> payloads) {
    while (session.client >= 0 && !payloads.empty()) {
        std::size_t count = std::min(payloads.size(), maxBatchedFrames);
        std::array<std::array<std::uint8_t, frameHeaderSize>, maxBatchedFrames> headers{};
        std::array<Bytes, maxPieces> pieces{};
        for (std::size_t i = 0; i < count; ++i) {
            headers[i] = frameHeader(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payloads[i].size()));
            pieces[2 * i] = headers[i];
            pieces[2 * i + 1] = payloads[i];
        }
        queuePieces(session, std::span<const Bytes>(pieces.data(), 2 * count));
        payloads = payloads.subspan(count);
    }
}

bool flushOutbox(Session& session) {
    while (session.client >= 0 && !session.outbox.empty()) {
        std::size_t length = std::min(session.outbox.size(), writeChunk);
        ssize_t n = platform::sendNoSignal(session.client, session.outbox.data(), length);
        if (n > 0) {
            session.outbox.consume(static_cast<std::size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno == EINTR) {
            continue;
        } else {
            session.clientFull = errno == EAGAIN || errno == EWOULDBLOCK;
            return session.clientFull;
        }
    }
    return true;
}

void dropClient(Session& session) {
    if (session.client < 0) return;
    ::close(session.client);
    session.client = -1;
    session.outbox.clear();
    session.clientFull = false;
}

}  // namespace corvel
