#pragma once

// Names of sessions on other machines, and the quoting that carries them to a far shell.

#include <optional>
#include <string>
#include <string_view>

namespace corvel {

struct RemoteTarget {
    std::string host;  // as ssh takes it: [user@]host
    std::string name;  // the session's name there; empty when the word named none
};

// The remote target a command-line word names: [user@]host:NAME, with a non-empty host
// before the first ':' (an IPv6 address goes in brackets: [::1]:NAME, user@[::1]:NAME).
// Nothing for a plain session name.
std::optional<RemoteTarget> remoteTarget(std::string_view word);

// `word` quoted for a POSIX shell: '...' with each ' written as '\''.
std::string shellQuoted(std::string_view word);

}  // namespace corvel
