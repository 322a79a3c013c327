#pragma once

// Persisted sessions (`corvel new --persist`) as clients see them: their records in the
// private store (record/record_store.h), listed once their daemon is gone, started again in
// the saved place with the saved history, and forgotten. `corvel` and libcorvel both use it.

#include <optional>
#include <string>
#include <vector>

#include "client/errands.h"
#include "client/session_listing.h"
#include "client/session_start.h"
#include "record/record_store.h"

namespace corvel {

// Whether opening the store may make its directory: only a session that persists does, so
// that listing, killing or forgetting leaves no directory behind where there was none.
enum class StoreUse { make, ifThere };

// The store in the default state directory; unsafeDirectory with the problem when there is
// none that is private. With ifThere, no store and no failure when the directory is missing.
ErrandFailure openRecordStore(std::optional<RecordStore>& store, StoreUse use);

// The records of `store` whose session no live daemon in `directory` serves, sorted by name;
// the unreadable ones with their problem.
std::vector<ListedRecord> goneSessions(const RecordStore& store, const std::string& directory);

// `entries` (of session directory `directory`) with the persisted sessions whose daemon is
// gone: a stale entry gets its record, a name with no files left a "gone" entry of its own,
// and each record that does not read a line in `problems`. Sorted by name.
void addGoneSessions(std::vector<SessionEntry>& entries, const RecordStore& store, const std::string& directory,
                     std::vector<std::string>& problems);

// How a gone session ended, as far as its record knows: "exited", "daemon-gone", or
// "unknown" when its daemon was killed before it could write how.
std::string_view endName(const SessionRecord& record);

// Starts session `request.name` again from its record: in the saved directory, with the
// saved labels and the saved shell (a program session gets the caller's shell: a program
// is never run again by itself), persisting, its history beginning with the saved one.
// `request` gives the name, directories, paths, size and daemon. Nothing, with `refused`
// saying why, when there is no private store (unsafeDirectory) or no record that reads
// (noRecord); else the start's result, exists among them while the session is live.
std::optional<StartResult> reviveSession(StartRequest request, ErrandFailure& refused);

// Removes the record of `name`; noRecord when there is none.
ErrandFailure forgetRecord(const std::string& name);

// A session being ended by `corvel kill` takes its record along, if the record is its own
// (of session identifier `session`): another session of the same name elsewhere keeps its.
void forgetRecordOf(const std::string& name, const std::string& session);

}  // namespace corvel
