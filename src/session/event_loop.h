#pragma once

#include "session/session.h"

namespace corvel {

// Moves bytes between the child and the client until the child has ended and no client is
// attached; then cleans up and exits. Never returns.
[[noreturn]] void runEventLoop(Session& session);

// Turns a waitpid status word into the exit code clients see: the exit status, or 128 plus
// the number of the signal that ended the child.
std::int32_t exitCodeFromWaitStatus(int status);

}  // namespace corvel
