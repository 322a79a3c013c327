#pragma once

#include "session/session.h"

namespace corvel {

// The orderly end: drops the client, closes the listener, removes the socket, status and
// lock files and exits with status 0. The child is neither signalled nor waited for.
[[noreturn]] void cleanUp(Session& session);

// SIGHUP and SIGPIPE ignored: a lost controlling terminal or a departed reader must not end
// the session.
void ignoreHangupAndPipeSignals();

// Installs the SIGTERM handler, which hangs up a pipe-mode program and its process group (as
// the terminal's closing hangs up a terminal's), removes the session's files and exits with
// status 0. It uses only the program's process id and C-string copies of the paths, made
// here, before it can run.
void installTerminationHandler(const Session& session);

// Unblocks SIGTERM and SIGCHLD, which the daemon relies on, whatever its starter blocked.
// Call once their handlers are installed.
void unblockOwnSignals();

}  // namespace corvel
