// corvel ls: one row per session in the session directory, from its status file.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "corvel/commands.h"
#include "platform/platform.h"
#include "system/session_files.h"

namespace corvel::tool {
namespace {

struct Row {
    std::string name;
    std::optional<StatusFields> status;  // nothing: the file could not be read as a status
    bool alive = false;
    std::string foreground;  // the foreground program's name
};

std::vector<Row> readRows(const std::string& directory) {
    std::vector<Row> rows;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.path().extension() != ".json") continue;
        Row row;
        row.name = entry.path().stem().string();
        std::string ignored;
        std::optional<SessionPaths> paths = sessionPaths(directory, row.name, ignored);
        if (!paths) continue;
        row.status = readStatus(paths->status);
        Target target{row.name, directory, *paths};
        row.alive = row.status ? sessionAlive(target, *row.status) : sessionAlive(target);
        if (row.alive && row.status->fg > 0) row.foreground = platform::processName(static_cast<pid_t>(row.status->fg));
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    return rows;
}

void printJson(const std::vector<Row>& rows) {
    nlohmann::json list = nlohmann::json::array();
    for (const Row& row : rows) {
        nlohmann::json item = {{"name", row.name}, {"alive", row.alive}};
        if (row.status) {
            item.update({{"session", row.status->session}, {"daemon", row.status->daemon},
                         {"pid", row.status->pid}, {"fg", row.status->fg},
                         {"fgName", row.foreground}, {"tty", row.status->tty},
                         {"pipe", row.status->pipe}, {"shell", row.status->shell},
                         {"dir", row.status->dir}});
        }
        list.push_back(item);
    }
    std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void printTable(const std::vector<Row>& rows) {
    std::printf("%-16s %-6s %-8s %-8s %-12s %-12s %-5s %-36s %s\n", "NAME", "STATE", "DAEMON",
                "CHILD", "FOREGROUND", "TTY", "MODE", "SESSION", "DIR");
    for (const Row& row : rows) {
        if (!row.status) {
            std::printf("%-16s %-6s\n", row.name.c_str(), "bad");
            continue;
        }
        const StatusFields& s = *row.status;
        std::printf("%-16s %-6s %-8lld %-8lld %-12s %-12s %-5s %-36s %s\n", row.name.c_str(),
                    row.alive ? "alive" : "stale", static_cast<long long>(s.daemon),
                    static_cast<long long>(s.pid), row.foreground.empty() ? "-" : row.foreground.c_str(),
                    s.tty.empty() ? "-" : s.tty.c_str(), s.pipe ? "pipe" : "tty", s.session.c_str(),
                    s.dir.c_str());
    }
}

// Removes a dead session's files while holding its lock, so that a daemon starting for the
// name meanwhile keeps its own. False when one did.
bool removeSessionFiles(const std::string& directory, const std::string& name) {
    std::string socket = directory + "/" + name + ".sock";
    std::string lockPath = lockPathFor(socket);
    SessionLock lock = takeSessionLock(lockPath);
    if (lock.outcome == SessionLock::Outcome::heldElsewhere) return false;
    std::error_code ignored;
    std::filesystem::remove(directory + "/" + name + ".json", ignored);
    std::filesystem::remove(socket, ignored);
    if (lock.outcome == SessionLock::Outcome::taken) {
        std::filesystem::remove(lockPath, ignored);
        ::close(lock.fd);
    }
    return true;
}

}  // namespace

int listSessions(const std::string& directory, bool json, bool prune) {
    std::vector<Row> rows = readRows(directory);
    if (prune) {
        std::erase_if(rows, [&](const Row& row) {
            if (row.alive || !removeSessionFiles(directory, row.name)) return false;
            if (!json) std::printf("removed %s\n", row.name.c_str());
            return true;
        });
        if (!json) return exitWith::ok;
    }
    if (json) {
        printJson(rows);
    } else {
        printTable(rows);
    }
    return exitWith::ok;
}

}  // namespace corvel::tool
