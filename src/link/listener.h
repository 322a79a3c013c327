#pragma once

#include "session/session.h"

namespace corvel {

// The longest socket path, in bytes, that a client anywhere can connect to (macOS keeps
// 104 bytes for the path and its terminating zero).
constexpr std::size_t socketPathLimit = 103;

// Replaces whatever is at the socket path with a new listening socket, readable and
// writable by its owner alone. False when it cannot listen.
bool openListener(Session& session);

// Re-creates the socket when its file has gone, and rewrites the status file then.
// True when it did, so that the loop starts a fresh pass.
bool recreateMissingListener(Session& session);

// Accepts one connection and makes it the client, replacing an attached one: the history,
// then replayEnd, then the exit status once the child has ended.
void admitClient(Session& session);

}  // namespace corvel
