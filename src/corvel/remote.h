#pragma once

// Sessions on other machines, named [user@]host:NAME. corvel reaches them through ssh (or
// the program that CORVEL_SSH names), which runs corvel there (CORVEL_REMOTE, a command
// for the far machine's shell, else `corvel`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/commands.h"

namespace corvel::tool {

struct RemoteTarget {
    std::string host;  // as ssh takes it: [user@]host
    std::string name;  // the session's name there; empty for the whole list
};

// The remote target a command-line word names: one with a ':' after a non-empty host.
std::optional<RemoteTarget> remoteTarget(std::string_view word);

// `word` quoted for a POSIX shell: '...' with each ' written as '\''.
std::string shellQuoted(std::string_view word);

// Runs `corvel ARGUMENTS...` on the target's host with this process's standard input, output
// and error; its exit status.
int runRemotely(const RemoteTarget& target, const std::vector<std::string>& arguments);

// corvel attach / open for a session on another machine. `openWith`: start the session first
// when it is not running, with these options.
int attachRemote(const RemoteTarget& target, const AttachOptions& options, const std::optional<NewOptions>& openWith);

}  // namespace corvel::tool
