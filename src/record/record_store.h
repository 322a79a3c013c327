#pragma once

// The private directory where persisted sessions are kept, one record per session name
// (NAME.record, persisted_record.h), so that they outlive their daemon and a reboot. A record
// holds whatever the session's terminal showed, secrets included: the directory must be the
// user's alone (mode 0700, no link), and so must every file in it (0600).
//
// Every file is reached through the directory's descriptor and never through a symbolic
// link. A record is replaced whole: written to a temporary file beside it (.NAME.PID.tmp),
// flushed to the disk and renamed over it, so a crash at any moment leaves the old record or
// the new one, never a mix.

#include <optional>
#include <string>
#include <vector>

#include "record/persisted_record.h"
#include "system/io.h"

namespace corvel {

// $XDG_STATE_HOME/corvel, else ~/.local/state/corvel (macOS: ~/Library/Application
// Support/corvel); empty when no home directory is known.
std::string defaultStateDirectory();

// A record read back, or why there is none.
struct RecordRead {
    std::optional<SessionRecord> record;
    std::string problem;   // in words, when there is no record
    bool missing = false;  // there is no record of that name
};

struct ListedRecord {
    std::string name;
    RecordRead read;  // the facts alone: the history is left on disk
};

class RecordStore {
public:
    // The store in `directory`, which is made (mode 0700, with any missing parents) when it
    // is not there. Nothing, with `problem` said, when it cannot be made or opened, or is not
    // private: a symbolic link, not a directory, another user's, or open to the group or
    // others.
    static std::optional<RecordStore> open(const std::string& directory, std::string& problem);

    // Replaces the record of `record.name`; false with errno set when it could not (EINVAL: a
    // record the format cannot hold), and then the record on disk is the one before.
    bool write(const SessionRecord& record) const;
    // The whole record of `name`, history included.
    RecordRead read(const std::string& name) const;
    // Its facts alone, without reading the history.
    RecordRead readFacts(const std::string& name) const;
    // Every record's facts, sorted by name; the unreadable ones with their problem.
    std::vector<ListedRecord> list() const;
    // Removes the record of `name` and what a write cut short left of it; false with errno
    // set when there was none (ENOENT) or it could not be removed.
    bool remove(const std::string& name) const;

    // The store whose directory `directory` is open on, as `descriptor` gave it: a daemon
    // carries its store across a re-execution, which may run without the environment that
    // named it.
    static RecordStore adopt(OwnedFd directory) { return RecordStore(std::move(directory)); }
    int descriptor() const { return directory_.get(); }

private:
    explicit RecordStore(OwnedFd directory) : directory_(std::move(directory)) {}

    OwnedFd directory_;
};

}  // namespace corvel
