#pragma once

#include "session/session.h"

namespace corvel {

// Sends SIGWINCH to the terminal's foreground process group, or to the child when the
// terminal has none, so that the program redraws. Nothing once the child's end has been
// recorded: its process id may name another process by then.
void signalWindowChange(const Session& session);

}  // namespace corvel
