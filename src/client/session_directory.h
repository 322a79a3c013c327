#pragma once

// Where a user's sessions live: one directory of sockets and status files, named
// SESSION_DIR/NAME.sock and SESSION_DIR/NAME.json.

#include <optional>
#include <string>

namespace corvel {

// $CORVEL_DIR, else $XDG_RUNTIME_DIR/corvel, else /tmp/corvel-UID.
std::string defaultSessionDirectory();

// Makes sure the directory exists (created with mode 0700) and is safe: owned by this user
// and not writable by anyone else. On failure returns the reason.
std::optional<std::string> prepareSessionDirectory(const std::string& path);

struct SessionPaths {
    std::string socket;
    std::string status;
};

// The paths of session `name`; on failure (a name that is not a plain file name, or a socket
// path beyond the 103-byte limit) returns nothing and sets `error`.
std::optional<SessionPaths> sessionPaths(const std::string& directory, const std::string& name,
                                         std::string& error);

}  // namespace corvel
