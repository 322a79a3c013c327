#pragma once

#include <span>

#include "link/frame.h"
#include "session/session.h"

namespace corvel {

// Queues one frame for the attached client and writes what the socket takes now. Retires the
// client when the write fails or more than outboxLimit bytes stay queued. No client: nothing.
void sendFrame(Session& session, FrameType type, Bytes payload);

// sendFrame for a payload held in two stretches (the history ring), without joining them.
void sendFrame(Session& session, FrameType type, Bytes first, Bytes second);

// sendFrame for several frames of one type, written together (up to maxBatchedFrames per
// call), so that the output of one pass reaches the client in one write.
constexpr std::size_t maxBatchedFrames = 8;
void sendFrames(Session& session, FrameType type, std::span<const Bytes> payloads);

// Writes as much of the outbox as the client's socket takes now. False when the client must
// be dropped (its socket failed or closed); it never closes anything itself.
bool flushOutbox(Session& session);

// Disconnects the attached client, if any, discarding what was queued for it.
void dropClient(Session& session);

}  // namespace corvel
