#pragma once

// Checking a launch before anything starts: the words a caller hands over (labels,
// environment entries, the program's words) and what the session will run and where, each
// thing it names looked up. What is wrong comes back in the words shown to the user.

#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct StartRequest;

// A label is KEY=VALUE with a key of letters, digits and ".-_/" and a value of UTF-8 text
// without control characters: it is shown in tables and matched by ls --label.
bool isLabel(const std::string& label);

// Why a label (see isLabel) or an environment entry cannot be handed to a session, in the
// words shown to the user; nothing when it can. An environment entry is K=V with a key that
// is not empty.
std::optional<std::string> whyNotLabel(const std::string& label);
std::optional<std::string> whyNotEnvironmentEntry(const std::string& entry);

// Why the request's own words cannot be handed over, or nothing when each is sound.
std::optional<std::string> whyNotWords(const StartRequest& request);

// What a new session runs and where, resolved as the daemon will use it.
struct Launch {
    std::string directory;
    std::string shell;
    std::string program;  // pipe mode only
};

// Where and what the session will run, with everything it names checked to exist; nothing,
// after saying why in `said`, when something does not.
std::optional<Launch> resolveLaunch(const StartRequest& request, std::vector<std::string>& said);

// A command name as the shell would find it on PATH; a name with a '/' is taken as it is.
std::string searchPath(const std::string& command);

// Whether `path` is a regular file this process may run.
bool isExecutableFile(const std::string& path);

}  // namespace corvel
