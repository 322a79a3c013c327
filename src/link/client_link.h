#pragma once

// The link to clients: the listening socket, the one attached client with the frames queued
// for it, and clients that left the session while their input is still being read.

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "protocol/byte_buffer.h"
#include "protocol/frame.h"

namespace corvel {

constexpr std::size_t outboxLimit = 6'291'456;  // a client further behind is dropped

// Where the bytes from one client stand: the decoder's place in its frames, the bytes read
// but not acted on yet (only while they wait behind input the child has not taken), and the
// first bytes of a non-input frame.
struct ClientStream {
    FrameDecoder decoder;
    ByteBuffer unhandled;
    ByteBuffer controlPayload;
};

// A client that no longer owns the session but had sent input before it left: at most
// `unread` more bytes are read from its socket, and only their input frames act.
struct DepartingClient {
    int fd = -1;
    std::size_t unread = 0;
    ClientStream stream;
};

struct ClientLink {
    int client = -1;
    ByteBuffer outbox;  // frames queued for the client
    bool clientFull = false;  // the client's socket took nothing last time; wait for poll
    ClientStream stream;
    // Oldest first; their input reaches the child before the attached client's.
    std::deque<DepartingClient> departing;
    std::vector<std::string> extensions;  // what the attached client asked for and was granted
};

// --- The listener (listener.cpp).

// Replaces whatever is at `path` with a new listening socket, readable and writable by its
// owner alone, in `listener`. False when it cannot listen.
bool openListener(int& listener, const std::string& path);

// Accepts one connection from this user (or root); -1 when there is none or it was refused.
// The descriptor is non-blocking, close-on-exec, with room for a whole replay when the system
// allows.
int acceptClient(int listener, std::size_t replaySize);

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

// Writes as much of the outbox as the client's socket takes now. False when the client must
// be dropped (its socket failed or closed); it never closes anything itself.
bool flushOutbox(ClientLink& link);

// Makes the attached client departing, because it was replaced, failed or fell too far
// behind: its socket is shut for writing (it sees the end at once) and kept for the input
// it holds now, which is read later; with nothing unread it is closed.
void retireClient(ClientLink& link);

// Disconnects the attached client, if any, discarding what was queued for it.
void dropClient(ClientLink& link);

// Closes every departing client.
void closeDepartingClients(ClientLink& link);

}  // namespace corvel
