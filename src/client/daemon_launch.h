#pragma once

// What the daemon is started with: its own options on its command line, and every word the
// caller chose (the program's, the environment's, the labels) as launch words handed over on
// a descriptor, where no word is read as an option and none is shown in the process list.

#include <string>
#include <vector>

#include "client/launch_check.h"
#include "protocol/launch_words.h"

namespace corvel {

struct StartRequest;

// The daemon's command line, `daemon` first.
std::vector<std::string> daemonArguments(const std::string& daemon, const StartRequest& request,
                                         const Launch& launch);

// The words handed over to the daemon: the program and its arguments, the session's
// environment and its labels.
LaunchWords launchWords(const StartRequest& request, const Launch& launch);

// The environment a new session gets: a safe default set of the caller's variables (never
// secrets that happen to be exported), then the `extra` entries, which win over those, then
// CORVEL_SESSION and CORVEL_DIR naming the session itself, which nothing overrides.
std::vector<std::string> sessionEnvironment(char** callerEnvironment,
                                            const std::vector<std::string>& extra,
                                            const std::string& name, const std::string& directory);

// A session directory in one spelling: absolute, without "." or ".." steps, doubled or
// trailing slashes. Symbolic links are left as they are.
std::string comparableDirectory(const std::string& path);

// This process's environment, as K=V entries.
std::vector<std::string> currentEnvironment();

// corvel's shell integration scripts: shell-integration beside this process's executable (a
// build tree), else share/corvel/shell-integration beside its bin directory; empty when neither.
std::string shellIntegrationDirectory();

// corvel-session beside this process's executable, else as found on PATH.
std::string daemonExecutable();

}  // namespace corvel
