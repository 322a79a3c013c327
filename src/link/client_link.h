#pragma once

// The link to clients: the listening socket, the one attached client with the frames queued
// for it, and clients that left the session while their input is still being read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/byte_buffer.h"
#include "protocol/frame.h"

namespace corvel {

constexpr std::size_t outboxLimit = 6'291'456;  // a client further behind is dropped
// A client that asked for lossless flow is never dropped for lagging: the program's output is
// not read while this much or more is queued for it.
constexpr std::size_t losslessBacklog = 262'144;

// The output a client that asked to catch up was not sent, once it fell too far behind:
// counted, not kept, until its socket has room again and it is told.
struct SkippedCounts {
    std::uint64_t outputBytes = 0;
    std::uint64_t errorBytes = 0;
};

// Where the bytes from one client stand: the decoder's place in its frames, the bytes read
// but not acted on yet (only while they wait, see client_input.h), the first bytes of a
// non-input frame, and where this client's latest input ends in the child's input stream.
struct ClientStream {
    FrameDecoder decoder;
    ByteBuffer unhandled;
    ByteBuffer controlPayload;
    std::uint64_t inputEnd = 0;
};

// A client that no longer owns the session but had sent input before it left: at most
// `unread` more bytes are read from its socket, and only their input frames act.
struct DepartingClient {
    int fd = -1;
    std::size_t unread = 0;
    ClientStream stream;
};

// A client that asked to be told why it is closed ("notices"), after it was replaced or fell
// too far behind. Its socket stays open for writing until the rest of the frame it was in
// the middle of and the notice have gone out. The reason for a replacement is known only
// once the newcomer has spoken (it may have come to detach it, or to end the session), so
// until then the notice waits, at most until `decideBy`.
struct NoticedClient {
    int fd = -1;  // a descriptor of its own for the socket, for writing only
    ByteBuffer pending;  // the end of a frame cut short, then the notice
    bool decided = false;
    std::chrono::steady_clock::time_point decideBy{};
};

// What a connection is owed about the replay it was sent, should it ask for the extension
// (modes, errors, offsets): taken as the replay went out, each sent at most once.
struct ReplayAnswers {
    std::optional<ByteBuffer> modes;  // the modes payload: where the replay can start
    std::optional<ByteBuffer> errors;  // the errorHistory payload: standard error kept until then
    std::optional<std::uint64_t> endOffset;  // the replayOffset: output bytes when the replay ended
};

// Why the attached client stops being the client.
enum class Retirement {
    replaced,  // a newcomer took the session over
    failed,    // writing to it failed
    lagging,   // it fell more than outboxLimit bytes behind
};

struct ClientLink {
    int client = -1;
    // A client of the side socket (see side_door.h) owns nothing: when it fails or falls too
    // far behind it is simply dropped, with nothing of its own left to read.
    bool sideClient = false;
    ByteBuffer outbox;  // frames queued for the client
    // How many bytes at the front of the outbox finish a frame whose start was written; 0 when
    // the outbox starts with a whole frame. A client cut off mid-frame gets that end first.
    std::size_t frameLeft = 0;
    bool clientFull = false;  // the client's socket took nothing last time; wait for poll
    ClientStream stream;
    // Oldest first; their input reaches the child before the attached client's.
    std::deque<DepartingClient> departing;
    std::vector<std::string> extensions;  // what the attached client asked for and was granted
    ReplayAnswers owed;  // what the connection may still ask about its replay
    std::optional<NoticedClient> noticed;
    std::optional<SkippedCounts> skipping;  // catch-up: output is being skipped for it

    bool granted(std::string_view name) const;
};

// --- The listener (listener.cpp).

// Replaces whatever is at `path` with a new listening socket, readable and writable by its
// owner alone, in `listener`. False when it cannot listen.
bool openListener(int& listener, const std::string& path);

// What accepting a connection gave.
struct Accepted {
    int fd = -1;  // -1: none to serve (none waited, or it was refused)
    // The process had no descriptor left: the connection got the spare's place. Unless a
    // descriptor is freed for the spare, it is to be turned away (turnAwayClient) and the
    // spare taken back (holdSpareDescriptor).
    bool overLimit = false;
    // No descriptor left and no spare to give up: the connection stays queued, and the
    // listener is better left alone for a while than polled again at once.
    bool exhausted = false;
};

// Accepts one connection from this user (or root). The descriptor is non-blocking,
// close-on-exec, with room for a whole replay when the system allows. When the process is
// out of descriptors, `spare` (see holdSpareDescriptor) is closed to make room for one.
Accepted acceptClient(int listener, std::size_t replaySize, int& spare);

// Opens a descriptor kept in reserve into `spare`, unless it holds one. Without it, a
// connection that finds the process out of descriptors could be neither accepted nor
// refused: it would stay queued, and poll would report it on every pass.
void holdSpareDescriptor(int& spare);

// --- Delivery (outbox.cpp).

// Queues one frame for the attached client and writes what the socket takes now. Retires the
// client when the write fails or more than outboxLimit bytes stay queued. No client: nothing.
void sendFrame(ClientLink& link, FrameType type, Bytes payload);

// Queues a small frame behind everything queued, to go out once poll finds the socket
// writable. It never writes, so it never retires the client: safe while that client's own
// bytes are being acted on.
void postFrame(ClientLink& link, FrameType type, Bytes payload);

// sendFrame for a payload held in two stretches (the history ring), without joining them.
void sendFrame(ClientLink& link, FrameType type, Bytes first, Bytes second);

// sendFrame for several frames of one type, written together (up to maxBatchedFrames per
// call), so that the output of one pass reaches the client in one write.
constexpr std::size_t maxBatchedFrames = 8;
void sendFrames(ClientLink& link, FrameType type, std::span<const Bytes> payloads);

// catch-up: drops the output and standard error queued for the client whose first byte is not
// written yet, counting it, and keeps the rest (the end of a frame in progress, other frames).
// Output for it is then only counted, until resumeOutput.
void skipQueuedOutput(ClientLink& link);

// A skipping client has sent all it was queued and its socket has room: it may go on.
bool mayResumeOutput(const ClientLink& link);

// Tells a skipping client what it missed, with `sequences` setting up the terminal modes in
// force where the output goes on, and queues its output again from here.
void resumeOutput(ClientLink& link, Bytes sequences);

// The client asked for lossless flow and has so much queued that the program's output must
// wait for it.
bool holdsOutputBack(const ClientLink& link);

// Writes as much of the outbox as the client's socket takes now. False when the client must
// be dropped (its socket failed or closed); it never closes anything itself.
bool flushOutbox(ClientLink& link);

// Makes the attached client departing, because it was replaced, failed or fell too far
// behind: its socket is shut for writing (it sees the end at once) and kept for the input
// it holds now, which is read later; with nothing unread it is closed. A client that asked
// for notices is first told why (see NoticedClient), unless writing to it failed.
void retireClient(ClientLink& link, Retirement why);

// --- Notices (notices.cpp).

// The reason for the noticed client's closing is now known: its notice joins what it is owed.
// Nothing when there is no such client or its reason was already given.
void decideNotice(ClientLink& link, NoticeReason reason);

// Writes what the noticed client is owed as far as its socket takes it now; once all of it
// is out after the reason is known, or writing fails, the client is closed.
void serveNoticedClient(ClientLink& link);

// Gives the noticed client its reason if it has none, writes what its socket takes now, and
// closes it: another client is to be held in its place, and the loop never waits for one.
void giveUpNotice(ClientLink& link, NoticeReason reason);

// Gives the noticed client its reason if it has none, and waits a moment for its socket to
// take the rest: the daemon is about to end.
void finishNotice(ClientLink& link, NoticeReason reason);

// Tells a connection that is not served why (a notice), and closes it. With `onRequest`
// (the session's own socket, where extensions are opt-in) only a client whose first frame is
// a hello asking for notices is told, after a welcome; it is given a moment to send that.
void turnAwayClient(int fd, NoticeReason reason, bool onRequest);

// Disconnects the attached client, if any, discarding what was queued for it.
void dropClient(ClientLink& link);

// Closes every departing client.
void closeDepartingClients(ClientLink& link);

}  // namespace corvel
