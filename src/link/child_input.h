#pragma once

#include "session/session.h"

namespace corvel {

// Writes queued client input to the child's input descriptor without blocking; what it does
// not take waits for the next time it is writable. A hard error discards the queue, since
// the child can no longer read it.
void flushChildInput(Session& session);

}  // namespace corvel
