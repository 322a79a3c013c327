#pragma once

// Where a user's sessions live: one directory of sockets and status files, named
// SESSION_DIR/NAME.sock and SESSION_DIR/NAME.json.

#include <optional>
#include <string>
#include <vector>

#include "protocol/session_paths.h"

namespace corvel {

// $CORVEL_DIR, else $XDG_RUNTIME_DIR/corvel, else /tmp/corvel-UID.
std::string defaultSessionDirectory();

// Makes sure the directory exists (created with mode 0700) and is safe: owned by this user
// and not writable by anyone else. On failure returns the reason.
std::optional<std::string> prepareSessionDirectory(const std::string& path);

// The names of the sessions that have files in the directory (NAME.json or NAME.sock),
// sorted, each once.
std::vector<std::string> sessionNames(const std::string& directory);

// True when the session's socket or status file is there. (A lock file alone, which a daemon
// that starts for the name takes over, is no session.)
bool sessionFilesExist(const SessionPaths& paths);

// Removes a session's files while holding its lock, so that a daemon starting for the name
// meanwhile keeps its own. Without the lock nothing is removed, and the reason is returned: a
// live daemon holds it (the files are its), or the lock cannot be taken.
std::optional<std::string> removeSessionFiles(const SessionPaths& paths);

}  // namespace corvel
