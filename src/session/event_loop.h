#pragma once

#include "session/session.h"

namespace corvel {

// Moves bytes between the child and the client until the child has ended and no client is
// attached; then cleans up and exits. Never returns.
[[noreturn]] void runEventLoop(Session& session);

}  // namespace corvel
