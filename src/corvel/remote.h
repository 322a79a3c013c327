#pragma once

// Sessions on other machines, named [user@]host:NAME. corvel reaches them through ssh (or
// the program that CORVEL_SSH names), which runs corvel there (CORVEL_REMOTE, a command
// for the far machine's shell, else `corvel`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/remote_target.h"
#include "corvel/commands.h"

namespace corvel::tool {

// Runs `corvel ARGUMENTS...` on the target's host with this process's standard input, output
// and error; its exit status.
int runRemotely(const RemoteTarget& target, const std::vector<std::string>& arguments);

// corvel attach / open for a session on another machine. `openWith`: start the session first
// when it is not running, with these options.
int attachRemote(const RemoteTarget& target, const AttachOptions& options, const std::optional<NewOptions>& openWith);

}  // namespace corvel::tool
