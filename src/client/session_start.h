#pragma once

// Starting a session: checks what it is to run, starts a corvel-session daemon detached from
// the caller (its own session, standard input and output on /dev/null) and waits until it
// serves its socket. What went wrong comes back as lines of text, in the words `corvel new`
// prints (without its "corvel: " lead), so that the tool and the C library say the same.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/session_paths.h"

namespace corvel {

// A label is KEY=VALUE with a key of letters, digits and ".-_/" and a value of UTF-8 text
// without control characters: it is shown in tables and matched by ls --label.
bool isLabel(const std::string& label);

// What a new session runs and where. Fields may be added; each has a default that keeps
// today's behaviour.
struct StartRequest {
    std::string name;       // the session's name
    std::string directory;  // the session directory
    SessionPaths paths;     // the session's paths in it (sessionPaths)
    std::optional<std::string> workingDirectory;  // the program's; else this process's
    std::optional<std::string> shell;             // else $SHELL, else /bin/sh
    std::vector<std::string> environment;         // K=V entries added to the safe default set
    std::vector<std::string> labels;              // KEY=VALUE labels for the status file
    bool pipe = false;                            // run `command` behind pipes
    std::vector<std::string> command;             // a program and its arguments instead of the shell
    std::uint16_t rows = 0, columns = 0;          // the terminal's first size; 0: the daemon's default
    // The corvel-session executable; empty: beside this process's executable, else on PATH.
    std::string daemon;
};

struct StartResult {
    // exists: a live daemon serves the name already (or started for it meanwhile).
    enum class Outcome { started, usage, exists, failed };
    Outcome outcome = Outcome::failed;
    pid_t daemon = 0;                   // once started: the daemon's process id
    std::string session;                // once started: the session's identifier
    std::vector<std::string> messages;  // why it failed, a line each; the daemon's own words among them
};

// Why a label (see isLabel) or an environment entry cannot be handed to a session, in the
// words shown to the user; nothing when it can. An environment entry is K=V with a key that
// is not empty.
std::optional<std::string> whyNotLabel(const std::string& label);
std::optional<std::string> whyNotEnvironmentEntry(const std::string& entry);

// Checks every word of the request (usage when one is unsound), starts the session and waits
// (up to 10 s) until its daemon writes a status file naming itself. The daemon is this
// process's child: once it ends, it is this process's to reap (unless SIGCHLD is ignored).
StartResult startSession(const StartRequest& request);

// The environment a new session gets: a safe default set of the caller's variables (never
// secrets that happen to be exported), then the `extra` entries, which win over those, then
// CORVEL_SESSION and CORVEL_DIR naming the session itself, which nothing overrides.
std::vector<std::string> sessionEnvironment(char** callerEnvironment, const std::vector<std::string>& extra,
                                            const std::string& name, const std::string& directory);

// A session directory in one spelling: absolute, without "." or ".." steps, doubled or
// trailing slashes. Symbolic links are left as they are.
std::string comparableDirectory(const std::string& path);

// This process's environment, as K=V entries.
std::vector<std::string> currentEnvironment();

// A command name as the shell would find it on PATH; a name with a '/' is taken as it is.
std::string searchPath(const std::string& command);

// corvel-session beside this process's executable, else as found on PATH.
std::string daemonExecutable();

}  // namespace corvel
