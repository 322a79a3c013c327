#include "session/session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "protocol/status_codec.h"
#include "session/side_door.h"
#include "system/io.h"

namespace corvel {
namespace {

constexpr std::chrono::milliseconds firstStatusRetry{1000};
constexpr std::chrono::milliseconds longestStatusRetry{60'000};

// A failed write is said once when writing starts to fail, not at every later attempt, and
// tried again later: a full disk may have room again by then.
void noteStatusWrite(Session& session, bool written) {
    if (!written && !session.statusWriteFailed) {
        writeMessage("не удалось записать файл состояния " + session.statusPath + ": " + std::strerror(errno) + "\n");
    }
    session.statusWriteFailed = !written;
    if (written) {
        session.statusRetryAt.reset();
        session.statusRetryDelay = std::chrono::milliseconds(0);
        return;
    }
    session.statusRetryDelay = std::clamp(session.statusRetryDelay * 2, firstStatusRetry, longestStatusRetry);
    session.statusRetryAt = std::chrono::steady_clock::now() + session.statusRetryDelay;
}

}  // namespace

void writeStatus(Session& session) {
    if (session.nameLost) return;  // the file at the path is another daemon's
    StatusFields fields{
        .session = session.sessionID,
        .daemon = ::getpid(),
        .pid = session.child.pid,
        .fg = session.child.foregroundGroup,
        .tty = session.child.slavePath,
        .pipe = session.pipeMode,
        .shell = session.launch.shell,
        .dir = session.launch.directory.value_or(""),
        .extensions = session.extensionsOffered ? std::vector<std::string>(knownExtensions.begin(), knownExtensions.end())
                                                : std::vector<std::string>(),
        .attached = session.link.client >= 0,
        .started = session.startedAt,
        .exit = session.child.exitCode,
        .title = session.currentModes.title(),
        .cwd = session.currentModes.directoryUrl() ? pathOfFileUrl(*session.currentModes.directoryUrl()) : std::nullopt,
        .watchers = std::nullopt,
        .version = CORVEL_VERSION,
        .labels = session.labels,
    };
    session.statusWatchers = watcherCount(session);
    if (!session.side.path.empty()) fields.watchers = static_cast<std::int64_t>(session.statusWatchers);
    session.statusSaysAttached = session.link.client >= 0;
    session.statusSaysExited = session.child.exitCode.has_value();
    session.statusTitle = session.currentModes.title();
    session.statusDirectoryUrl = session.currentModes.directoryUrl();
    // Replaced whole, never rewritten in place: a write that fails (a full disk) leaves the
    // previous content, and whatever is at the path (a FIFO, a link) is never opened.
    std::optional<FileIdentity> made = replaceFile(session.statusPath, session.statusTemporaryPath, encodeStatus(fields));
    if (made) session.made.status = made;
    noteStatusWrite(session, made.has_value());
}

}  // namespace corvel
