#include "client/persisted_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/session_paths.h"
#include "system/session_files.h"

namespace corvel {

ErrandFailure openRecordStore(std::optional<RecordStore>& store, StoreUse use) {
    std::string directory = defaultStateDirectory();
    struct stat info {};
    bool missing = directory.empty() || (::lstat(directory.c_str(), &info) != 0 && errno == ENOENT);
    if (use == StoreUse::ifThere && missing) return {};
    std::string problem = "no home directory is known for the state directory";
    if (!directory.empty()) store = RecordStore::open(directory, problem);
    if (store) return {};
    ErrandFailure failure = ErrandFailure::of(ErrandError::unsafeDirectory);
    failure.problem = "state directory " + directory + ": " + problem;
    return failure;
}

std::vector<ListedRecord> goneSessions(const RecordStore& store, const std::string& directory) {
    std::vector<ListedRecord> records = store.list();
    std::erase_if(records, [&](const ListedRecord& listed) {
        std::string ignored;
        std::optional<SessionPaths> paths = sessionPaths(directory, listed.name, ignored);
        return paths && sessionServed(paths->socket, paths->status);
    });
    return records;
}

namespace {

// What a gone session's record says, in the fields a status file would say it with.
StatusFields statusOf(const SessionRecord& record) {
    StatusFields status;
    status.session = record.session;
    status.pipe = record.launch == LaunchKind::programOnPipes;
    status.shell = record.shell;
    status.dir = record.directory;
    status.started = record.startedAt;
    if (record.end == SessionEnd::exited) status.exit = record.exitStatus;
    if (!record.title.empty()) status.title = record.title;
    if (!record.directory.empty()) status.cwd = record.directory;
    status.labels = record.labels;
    return status;
}

SessionEntry goneEntry(const SessionRecord& record) {
    SessionEntry entry;
    entry.name = record.name;
    entry.status = statusOf(record);
    entry.state = "gone";
    entry.record = record;
    return entry;
}

}  // namespace

void addGoneSessions(std::vector<SessionEntry>& entries, const RecordStore& store, const std::string& directory,
                     std::vector<std::string>& problems) {
    for (ListedRecord& listed : goneSessions(store, directory)) {
        if (!listed.read.record) {
            problems.push_back("the saved history of session " + listed.name + " cannot be read: " + listed.read.problem);
            continue;
        }
        auto same = std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& e) { return e.name == listed.name; });
        if (same == entries.end()) {
            entries.push_back(goneEntry(*listed.read.record));
        } else if (!same->alive) {
            same->record = std::move(listed.read.record);
        }
    }
    std::sort(entries.begin(), entries.end(), [](const SessionEntry& a, const SessionEntry& b) { return a.name < b.name; });
}

std::string_view endName(const SessionRecord& record) {
    switch (record.end) {
        case SessionEnd::exited: return "exited";
        case SessionEnd::daemonGone: return "daemon-gone";
        case SessionEnd::running: break;
    }
    return "unknown";
}

std::optional<StartResult> reviveSession(StartRequest request, ErrandFailure& refused) {
    if (sessionServed(request.paths.socket, request.paths.status)) {
        StartResult running;
        running.error = ErrandError::exists;
        running.messages.push_back("session " + request.name + " is running: only a session whose daemon is gone is revived");
        return running;
    }
    std::optional<RecordStore> store;
    refused = openRecordStore(store, StoreUse::ifThere);
    if (refused.failed()) return std::nullopt;
    RecordRead read;
    read.missing = true;
    if (store) read = store->read(request.name);  // the history too: a damaged one is said before anything starts
    if (!read.record) {
        refused = ErrandFailure::of(ErrandError::noRecord);
        refused.problem = read.missing ? std::string() : read.problem;
        return std::nullopt;
    }
    const SessionRecord& record = *read.record;
    if (!record.directory.empty()) request.workingDirectory = record.directory;
    if (record.launch == LaunchKind::shell && !record.shell.empty()) request.shell = record.shell;
    request.labels.clear();
    for (const auto& [key, value] : record.labels) {
        std::string label = key;
        request.labels.push_back(label.append("=").append(value));
    }
    request.persist = true;
    request.revive = true;
    return startSession(request);
}

ErrandFailure forgetRecord(const std::string& name) {
    std::optional<RecordStore> store;
    if (ErrandFailure failure = openRecordStore(store, StoreUse::ifThere); failure.failed()) return failure;
    if (store && store->remove(name)) return {};
    ErrandFailure failure = ErrandFailure::of(ErrandError::noRecord);
    if (store && errno != ENOENT) failure.problem = std::strerror(errno);
    return failure;
}

void forgetRecordOf(const std::string& name, const std::string& session) {
    std::optional<RecordStore> store;
    if (openRecordStore(store, StoreUse::ifThere).failed() || !store) return;
    RecordRead read = store->readFacts(name);
    if (read.record && read.record->session == session) store->remove(name);
}

}  // namespace corvel
