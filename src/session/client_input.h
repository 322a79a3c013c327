#pragma once

// Everything clients send, on its way to the child and the session. Input goes to the child
// straight from the read buffer; only what the child cannot take now is queued (in the
// child's input queue), and only the client's bytes that must wait behind that input are kept.
//
// A client that stops owning the session (replaced by a newer one, gone while being written
// to, or dropped for falling behind) may have sent input that has not been read yet. That
// input still reaches the child, whole and in order, before any input of a newer client: it
// is left in the old client's socket and read as the child takes it, but never more than the
// socket held at that moment. Only its input frames act; its other frames are dropped, since
// the session is no longer its own. The newer client's other frames do not wait for it.
// While the program reads no input, departing clients are kept to at most 32, holding at
// most 4 MiB between them (what their sockets held and what was read from them): past that
// the oldest is closed and what it had not delivered is dropped.

#include "session/session.h"

namespace corvel {

// Acts on bytes just read from the attached client, in order: input goes to the child, resize
// sets the window size, terminate ends the session, hello chooses extensions.
void takeClientBytes(Session& session, Bytes bytes);

// Goes on with what waited behind input, once the child may have taken more of it.
void resumeClientInput(Session& session);

// True while the attached client may be read: nothing of its own waits, and the child's
// input queue has room unless it is between frames.
bool clientMayBeRead(const Session& session);

// True when the oldest departing client's socket may be read: the child's queue has room.
bool departingMayBeRead(const Session& session);

// Reads the oldest departing client once; closes it when its input is all in.
void readDepartingClient(Session& session);

// Closes the oldest departing client that holds a descriptor, dropping what it had not
// delivered: the process needs the descriptor. False when none holds one.
bool closeOldestDepartingClient(Session& session);

// Acts on what departing clients had sent but not had acted on, and closes those with
// nothing more to read. Call after a client was retired.
void settleDepartingClients(Session& session);

}  // namespace corvel
