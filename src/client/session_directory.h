#pragma once

// Where a user's sessions live: one directory of sockets and status files, named
// SESSION_DIR/NAME.sock and SESSION_DIR/NAME.json.

#include <optional>
#include <string>
#include <vector>

#include "system/session_files.h"

namespace corvel {

// $CORVEL_DIR, else $XDG_RUNTIME_DIR/corvel, else /tmp/corvel-UID.
std::string defaultSessionDirectory();

// Makes sure the directory exists (created with mode 0700) and is safe: owned by this user
// and not writable by anyone else. On failure returns the reason.
std::optional<std::string> prepareSessionDirectory(const std::string& path);

// The names of the sessions that have files in the directory (NAME.json or NAME.sock),
// sorted, each once.
std::vector<std::string> sessionNames(const std::string& directory);

}  // namespace corvel
