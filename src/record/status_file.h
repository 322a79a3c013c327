#pragma once

// The JSON file beside the socket that tells other programs about the session:
//   {"session":ID,"daemon":PID,"pid":CHILD,"fg":GROUP,"tty":PATH,"pipe":BOOL,"shell":PATH,"dir":PATH}
// compact, no line feed, members in any order.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "session/session.h"

namespace corvel {

// The socket path with the extension of its last component replaced by ".json"
// ("/tmp/s/abc.sock" -> "/tmp/s/abc.json"; "/tmp/s/abc" and "/tmp/s/.sock" get ".json" added).
std::string statusPathFor(const std::string& socketPath);

struct StatusFields {
    std::string session;
    std::int64_t daemon = 0;
    std::int64_t pid = 0;
    std::int64_t fg = 0;
    std::string tty;
    bool pipe = false;
    std::string shell;
    std::string dir;
};

// The compact JSON text of the fields. Bytes of a string that are not UTF-8 are written as
// U+FFFD, so the text is always valid JSON.
std::string encodeStatus(const StatusFields& fields);

// Rewrites the status file from the session. A failure is reported on standard error once,
// until a write succeeds again.
void writeStatus(Session& session);

// What a status file's text says about the daemon that wrote it.
struct RecordedDaemon {
    bool parsed = false;       // the text is JSON
    std::optional<pid_t> pid;  // a "daemon" member that can name a process (1 or more)
};
RecordedDaemon readRecordedDaemon(const std::string& text);

// The whole text of a status file; nothing when it cannot be read.
std::optional<std::string> readStatusFile(const std::string& path);

// The fields of a status file's text; nothing when it is not a status object.
std::optional<StatusFields> decodeStatus(const std::string& text);

// Reads and decodes a status file, reading again for a moment when it was caught in the
// middle of a rewrite (empty or cut short).
std::optional<StatusFields> readStatus(const std::string& path);

// True when `pid` is a live process running an executable whose file name is `programName`;
// a process id may have been reused by anything once the process it named has gone.
bool isLiveProcessOf(pid_t pid, const std::string& programName);

// True when a live daemon of this program already serves the socket path.
bool liveDaemonServes(const std::string& socketPath, const std::string& statusPath);

}  // namespace corvel
