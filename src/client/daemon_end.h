#pragma once

// Ending a daemon that never came up, so that it does not linger with its shell.

#include <sys/types.h>

#include <string>

namespace corvel {

// SIGTERM lets the daemon `pid` (this process's child) hang up its shell and remove its files;
// one that is still there a second later gets SIGKILL. Returns how it ended, in words for the
// message. A daemon that has ended is never signalled: where SIGCHLD is ignored the system
// reaps it at once, and its process id may by now be another's.
std::string endDaemon(pid_t pid);

}  // namespace corvel
