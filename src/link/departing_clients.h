#pragma once

#include "session/session.h"

namespace corvel {

// A client that stops owning the session (replaced by a newer one, gone while being written
// to, or dropped for falling behind) may have sent input that the daemon has not read yet.
// That input still reaches the child, whole and in order, before any byte of a newer client:
// it is left in the old client's socket and read as the child takes it, but never more than
// the socket held at that moment. Only its input frames act; its resize and terminate frames
// are dropped, since the session is no longer its own.

// Makes the attached client departing: its socket is shut for writing (it sees the end at
// once), its unfinished frames are carried over, and it is read on until its input is in.
void retireClient(Session& session);

// Acts on what is left of the current stream's bytes as a departing client's (input only)
// and forgets the stream, so that a newcomer's stream starts at a frame.
void retireStream(Session& session);

// True when the oldest departing client may be read: the child's input queue has room.
bool departingMayBeRead(const Session& session);

// Reads the oldest departing client once; closes it when its input is all in.
void readDepartingClient(Session& session);

// Closes every departing client: the child has ended and will read nothing more.
void closeDepartingClients(Session& session);

}  // namespace corvel
