#include "link/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

void sendFrame(Session& session, FrameType type, Bytes first, Bytes second) {
    if (session.client < 0) return;
    appendFrameHeader(session.outbox, static_cast<std::uint8_t>(type),
                      static_cast<std::uint32_t>(first.size() + second.size()));
    session.outbox.append(first);
    session.outbox.append(second);
    // A socket that was full a moment ago is written again once poll reports room.
    if (!session.clientFull && !flushOutbox(session)) {
        retireClient(session);
    } else if (session.outbox.size() > session.outboxLimit) {
        dropClient(session);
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
