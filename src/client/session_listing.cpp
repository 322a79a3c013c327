#include "client/session_listing.h"

#include <cstdint>

#include "client/session_directory.h"
#include "platform/platform.h"
#include "system/session_files.h"

namespace corvel {
namespace {

std::string stateOf(const SessionEntry& entry) {
    if (!entry.alive) return "stale";
    if (entry.statusUnreadable) return "unreadable";
    if (!entry.status) return "running";
    if (entry.status->exit) return "exited " + std::to_string(*entry.status->exit);
    if (!entry.status->attached) return "running";
    return *entry.status->attached ? "attached" : "detached";
}

// The program in the terminal's foreground; the session's own program when there is no
// foreground group to go by (pipe mode, or a terminal not looked at since it started).
std::string programOf(const SessionEntry& entry) {
    if (!entry.alive || !entry.status || entry.status->exit) return {};
    std::int64_t process = entry.status->fg > 0 ? entry.status->fg : entry.status->pid;
    return process > 0 ? platform::processName(static_cast<pid_t>(process)) : std::string();
}

SessionEntry entryOf(const std::string& name, const SessionPaths& paths, const Deadline& rereadUntil) {
    SessionEntry entry;
    entry.name = name;
    entry.paths = paths;
    StatusRead read = readStatusFile(paths.status, rereadUntil);
    entry.status = read.fields;
    entry.statusUnreadable = !read.fields && !read.missing;
    // Without fields there is no recorded daemon to go by, only the lock.
    entry.alive = entry.status ? sessionServed(paths.socket, *entry.status)
                               : probeSessionLock(paths.lock) == LockProbe::held;
    entry.state = stateOf(entry);
    entry.program = programOf(entry);
    return entry;
}

}  // namespace

SessionEntry readSessionEntry(const std::string& name, const SessionPaths& paths) {
    return entryOf(name, paths, tornStatusDeadline());
}

std::vector<SessionEntry> listSessionEntries(const std::string& directory) {
    std::vector<SessionEntry> entries;
    Deadline rereadUntil = tornStatusDeadline();  // many empty files cost one moment, not one each
    for (const std::string& name : sessionNames(directory)) {
        std::string ignored;
        std::optional<SessionPaths> paths = sessionPaths(directory, name, ignored);
        if (paths) entries.push_back(entryOf(name, *paths, rereadUntil));
    }
    return entries;
}

}  // namespace corvel
