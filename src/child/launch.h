#pragma once

#include <optional>
#include <string>

#include "session/session.h"

namespace corvel {

// Child mode, run in the spawned copy of the daemon: takes the terminal on descriptor 0
// as controlling terminal and becomes the login shell. Never returns.
[[noreturn]] void runChildMode(const std::string& shellPath);

// Opens the pseudo-terminal and starts the login shell on it through the child mode.
// On failure returns the message to report (start-up then ends with status 1).
std::optional<std::string> launchTerminal(Session& session);

// Starts `executable` behind three pipes. On failure returns the message to report.
std::optional<std::string> launchPipes(Session& session);

// "-" and the last component of the shell path: the login-shell form of argument 0.
std::string loginName(const std::string& shellPath);

// The path of the running executable, to spawn the child mode from.
std::string ownExecutablePath(const std::string& argumentZero);

}  // namespace corvel
