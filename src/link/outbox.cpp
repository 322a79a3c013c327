#include "link/client_link.h"

#include <fcntl.h>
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

// frameLeft after `written` bytes of frames `frameSizes` long went out, from a frame start.
std::size_t leftOfFrame(std::size_t written, std::span<const std::size_t> frameSizes) {
    for (std::size_t size : frameSizes) {
        if (written < size) return written == 0 ? 0 : size - written;
        written -= size;
    }
    return 0;
}

// A client this far behind loses the session, what it sent still counting, unless it asked
// to be kept: skipped ahead, or given every byte while the loop stops reading output for it.
void fallBehind(ClientLink& link) {
    if (link.granted(extension::lossless)) return;
    if (link.granted(extension::catchUp)) return skipQueuedOutput(link);
    retireClient(link, Retirement::lagging);
}

// A skipping client's output of `type` is counted instead of queued: true when it was.
bool countSkipped(ClientLink& link, FrameType type, std::size_t payloadSize) {
    if (!link.skipping) return false;
    if (type == FrameType::output) {
        link.skipping->outputBytes += payloadSize;
    } else if (type == FrameType::errorOutput) {
        link.skipping->errorBytes += payloadSize;
    } else {
        return false;
    }
    return true;
}

// Queues `pieces`, frames `frameSizes` long, for the client, writing what the socket takes
// now; only the rest is copied into the outbox.
void queuePieces(ClientLink& link, std::span<const Bytes> pieces, std::span<const std::size_t> frameSizes) {
    std::size_t written = 0;
    // A socket that was full a moment ago is written again once poll reports room.
    if (link.outbox.empty() && !link.clientFull) {
        std::optional<std::size_t> result = writeDirectly(link, pieces);
        if (!result) {
            retireClient(link, Retirement::failed);
            return;
        }
        written = *result;
        link.frameLeft = leftOfFrame(written, frameSizes);
    }
    for (Bytes piece : pieces) {
        std::size_t skipped = std::min(written, piece.size());
        written -= skipped;
        link.outbox.append(piece.subspan(skipped));
    }
    if (link.outbox.size() > outboxLimit) fallBehind(link);
}

// Moves frameLeft along as `count` bytes from the front of the outbox go out, reading the
// length of each frame that starts among them from its header.
void noteOutboxWritten(ClientLink& link, std::size_t count) {
    std::size_t position = 0;
    while (count > 0) {
        if (link.frameLeft == 0) {
            link.frameLeft = frameHeaderSize + announcedLength(link.outbox.data() + position);
        }
        std::size_t step = std::min(count, link.frameLeft);
        link.frameLeft -= step;
        count -= step;
        position += step;
    }
}

// How long a replaced client waits at most to learn whether the newcomer came to detach it
// or to end the session; the newcomer normally says so in its first bytes.
constexpr auto noticeDecisionWait = std::chrono::seconds(2);

// Holds a client that asked for notices: it gets the end of the frame it was in the middle
// of, then its notice. An earlier one still held is given its reason now.
bool holdForNotice(ClientLink& link, Retirement why) {
    int fd = ::fcntl(link.client, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    if (link.noticed) giveUpNotice(link, NoticeReason::takenOver);
    NoticedClient noticed;
    noticed.fd = fd;
    noticed.pending.append(link.outbox.bytes().first(std::min(link.frameLeft, link.outbox.size())));
    noticed.decideBy = std::chrono::steady_clock::now() + noticeDecisionWait;
    link.noticed = std::move(noticed);
    if (why == Retirement::lagging) decideNotice(link, NoticeReason::lagDropped);
    return true;
}

// Bytes waiting in a socket to be read.
std::size_t unreadBytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

// What belonged to the connection that was the client goes with it.
void forgetConnection(ClientLink& link) {
    link.outbox.clear();
    link.frameLeft = 0;
    link.clientFull = false;
    link.extensions.clear();
    link.owed = {};
    link.skipping.reset();
}

}  // namespace

void sendFrame(ClientLink& link, FrameType type, Bytes payload) {
    sendFrame(link, type, payload, {});
}

void sendFrame(ClientLink& link, FrameType type, Bytes first, Bytes second) {
    if (link.client < 0 || countSkipped(link, type, first.size() + second.size())) return;
    auto header = frameHeader(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(first.size() + second.size()));
    std::array<Bytes, 3> pieces{Bytes(header), first, second};
    std::array<std::size_t, 1> size{frameHeaderSize + first.size() + second.size()};
    queuePieces(link, pieces, size);
}

void postFrame(ClientLink& link, FrameType type, Bytes payload) {
    if (link.client < 0) return;
    appendFrameHeader(link.outbox, static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payload.size()));
    link.outbox.append(payload);
}

void sendFrames(ClientLink& link, FrameType type, std::span<const Bytes> payloads) {
    while (link.client >= 0 && !payloads.empty()) {
        if (countSkipped(link, type, payloads.front().size())) {
            payloads = payloads.subspan(1);
            continue;
        }
        std::size_t count = std::min(payloads.size(), maxBatchedFrames);
        std::array<std::array<std::uint8_t, frameHeaderSize>, maxBatchedFrames> headers{};
        std::array<Bytes, maxPieces> pieces{};
        std::array<std::size_t, maxBatchedFrames> sizes{};
        for (std::size_t i = 0; i < count; ++i) {
            headers[i] = frameHeader(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payloads[i].size()));
            pieces[2 * i] = headers[i];
            pieces[2 * i + 1] = payloads[i];
            sizes[i] = frameHeaderSize + payloads[i].size();
        }
        queuePieces(link, std::span<const Bytes>(pieces.data(), 2 * count), std::span<const std::size_t>(sizes.data(), count));
        payloads = payloads.subspan(count);
    }
}

void skipQueuedOutput(ClientLink& link) {
    SkippedCounts skipped = link.skipping.value_or(SkippedCounts());
    Bytes queued = link.outbox.bytes();
    std::size_t position = std::min(link.frameLeft, queued.size());
    ByteBuffer kept(queued.first(position));
    while (position + frameHeaderSize <= queued.size()) {
        std::size_t length = announcedLength(queued.data() + position);
        auto type = static_cast<FrameType>(queued[position]);
        if (type == FrameType::output) {
            skipped.outputBytes += length;
        } else if (type == FrameType::errorOutput) {
            skipped.errorBytes += length;
        } else {
            kept.append(queued.subspan(position, frameHeaderSize + length));
        }
        position += frameHeaderSize + length;
    }
    link.outbox = std::move(kept);  // the large storage goes with it
    link.skipping = skipped;
}

bool mayResumeOutput(const ClientLink& link) {
    return link.client >= 0 && link.skipping && link.outbox.empty() && !link.clientFull;
}

void resumeOutput(ClientLink& link, Bytes sequences) {
    SkippedCounts skipped = *std::exchange(link.skipping, std::nullopt);
    postFrame(link, FrameType::skipped, skippedPayload(skipped.outputBytes, skipped.errorBytes, sequences).bytes());
    if (!flushOutbox(link)) retireClient(link, Retirement::failed);
}

bool holdsOutputBack(const ClientLink& link) {
    return link.client >= 0 && link.outbox.size() >= losslessBacklog && link.granted(extension::lossless);
}

bool flushOutbox(ClientLink& link) {
    while (link.client >= 0 && !link.outbox.empty()) {
        std::size_t length = std::min(link.outbox.size(), writeChunk);
        ssize_t n = sendNoSignal(link.client, link.outbox.data(), length);
        if (n > 0) {
            noteOutboxWritten(link, static_cast<std::size_t>(n));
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

void retireClient(ClientLink& link, Retirement why) {
    if (link.sideClient) {
        dropClient(link);
        return;
    }
    DepartingClient leaving;
    leaving.stream = std::exchange(link.stream, ClientStream());
    if (link.client >= 0) {
        bool held = why != Retirement::failed && link.granted(extension::notices) && holdForNotice(link, why);
        leaving.fd = std::exchange(link.client, -1);
        leaving.unread = unreadBytes(leaving.fd);
        forgetConnection(link);
        if (leaving.unread == 0) {
            ::close(std::exchange(leaving.fd, -1));
        } else if (!held) {
            ::shutdown(leaving.fd, SHUT_WR);  // a held client's is shut once its notice is out
        }
    }
    if (leaving.fd >= 0 || !leaving.stream.unhandled.empty()) link.departing.push_back(std::move(leaving));
}

bool ClientLink::granted(std::string_view name) const {
    return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

void dropClient(ClientLink& link) {
    if (link.client < 0) return;
    ::close(std::exchange(link.client, -1));
    forgetConnection(link);
}

void closeDepartingClients(ClientLink& link) {
    for (const DepartingClient& client : link.departing) {
        if (client.fd >= 0) ::close(client.fd);
    }
    link.departing.clear();
}

}  // namespace corvel
