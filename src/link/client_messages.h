#pragma once

#include "session/session.h"

namespace corvel {

// Takes bytes just read from the client and acts on every frame they complete, in order:
// input goes to the child, resize sets the window size, terminate ends the session.
// Frames behind input that the child has not taken yet wait in the inbox.
void handleClientBytes(Session& session, Bytes bytes);

// Acts on what waits in the inbox, as far as the child's input queue allows.
void processInbox(Session& session);

// True while the client's bytes may be read: no departing client's input is still to come,
// nothing waits in the inbox and the child's input queue has room.
bool clientMayBeRead(const Session& session);

// Forgets the current client's partial frame and unhandled bytes.
void resetClientStream(Session& session);

}  // namespace corvel
