#pragma once

// A persisted session (--persist) keeps its record in the private store (record/): its facts
// and the tail of its history, rewritten when the history moved, at most once a second while
// output flows (record/write_policy.h), and once more as the daemon ends. A revived session
// (--revive) begins its history with the record's, followed by one line that says so. The
// loop asks persistenceDue() for its poll time-out, so an idle session never wakes for it.

#include <chrono>
#include <optional>
#include <string>

namespace corvel {

struct Session;

// With --persist: opens the store, and with --revive takes the record's history as the
// session's first. A store that cannot be used is said once on standard error, and the
// session runs without persisting. Called once the program runs, before the loop.
// `reviveCommand` (launch words) is kept in the record; a revived session takes the record's.
void startPersisting(Session& session, std::optional<std::string> reviveCommand);

// The history moved, or a fact of the session changed (its program ended).
void notePersistedChange(Session& session);

// When the record is to be written, or the revive command typed, next; nothing while the
// record is up to date and nothing is to be typed, or when the session does not persist.
std::optional<std::chrono::steady_clock::time_point> persistenceDue(const Session& session);

// Writes the record, and types the revive command, when due at `now`.
void servePersistence(Session& session, std::chrono::steady_clock::time_point now);

// The daemon ends: the record is written a last time, with how the session ended.
void writeLastRecord(Session& session);

}  // namespace corvel
