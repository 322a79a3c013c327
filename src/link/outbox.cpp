#include "link/outbox.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "link/client_messages.h"
#include "platform/platform.h"
#include "util/io.h"

namespace corvel {
namespace {
constexpr std::size_t writeChunk = 65'536;  // most bytes one write to the client carries
}

void sendFrame(Session& session, FrameType type, Bytes payload) {
    sendFrame(session, type, payload, {});
}

namespace {

// Writes header and payload straight from where they lie, in one call, when nothing waits
// ahead of them; only what the socket does not take is copied into the outbox. The number
// of bytes written, or nothing when the client's socket failed.
std::optional<std::size_t> writeDirectly(Session& session, const std::array<Bytes, 3>& pieces) {
    std::array<iovec, 3> vector{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // iovec's base is not const, though sendmsg only reads through it.
        vector[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
        total += pieces[i].size();
    }
    ssize_t n;
    do {
        n = platform::sendPiecesNoSignal(session.client, vector.data(), static_cast<int>(vector.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
    // A socket that took less than all of it is full: wait for poll before writing again.
    session.clientFull = written < total;
    return written;
}

}  // namespace

void sendFrame(Session& session, FrameType type, Bytes first, Bytes second) {
    if (session.client < 0) return;
    auto header = frameHeader(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(first.size() + second.size()));
    std::array<Bytes, 3> pieces{Bytes(header), first, second};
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
    if (session.outbox.size() > session.outboxLimit) dropClient(session);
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

void retireClient(Session& session) {
    std::vector<std::uint8_t> buffer(readSize);
    while (session.client >= 0 && clientMayBeRead(session)) {
        ssize_t n = readRetrying(session.client, buffer.data(), buffer.size());
        if (n <= 0) break;
        handleClientBytes(session, Bytes(buffer.data(), static_cast<std::size_t>(n)));
    }
    dropClient(session);
}

void dropClient(Session& session) {
    if (session.client < 0) return;
    ::close(session.client);
    session.client = -1;
    session.outbox.clear();
    session.clientFull = false;
}

}  // namespace corvel
