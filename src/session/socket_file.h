#pragma once

// Keeping the session's socket file where clients look for it. A file that is deleted (by a
// cleaner of temporary files, say) is made again: at once when the file is watched, on a
// timer when it cannot be, or when a client that found the daemon alive without its socket
// asks for it with SIGUSR1.

#include "session/session.h"

namespace corvel {

// Installs the SIGUSR1 handler that wakes the loop through `session.restoreRequests`. Called
// before the session's lock is taken: from then on a client may ask, and the signal's
// default action would end the daemon.
void acceptRestoreRequests(Session& session);

// Watches the socket file as it is now. Without a watch it is looked at on a timer, unless
// the session was told to wait for requests instead (--restore-on-request), which keeps an
// idle session from ever waking and takes no watch (inotify instances are few per user).
void watchSocketFile(Session& session);

// Makes a missing socket file (and side socket) again, rewrites the status file and watches
// the new file. True when it was made again, so that the loop starts a fresh pass.
bool restoreSocketFile(Session& session);

}  // namespace corvel
