#pragma once

#include "session/session.h"

namespace corvel {

// The orderly end: drops the client, closes the listener, removes the socket and status
// files and exits with status 0. The child is neither signalled nor waited for.
[[noreturn]] void cleanUp(Session& session);

// SIGHUP and SIGPIPE ignored: a lost controlling terminal or a departed reader must not end
// the session.
void ignoreHangupAndPipeSignals();

// Installs the SIGTERM handler, which removes the two files and exits with status 0. It uses
// only C-string copies of the paths made here, before it can run.
void installTerminationHandler(const std::string& socketPath, const std::string& statusPath);

}  // namespace corvel
