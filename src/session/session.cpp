#include "session/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/status_codec.h"
#include "session/client_input.h"
#include "session/side_door.h"
#include "system/io.h"

namespace corvel {

bool admissible(Session& session, const Accepted& accepted, bool sideSocket) {
    if (accepted.exhausted) session.acceptsPausedUntil = std::chrono::steady_clock::now() + acceptPause;
    // A newcomer to the session outweighs the unread input of a client that left it.
    if (accepted.overLimit && !sideSocket && closeOldestDepartingClient(session)) {
        holdSpareDescriptor(session.spareFD);
        return true;
    }
    if (accepted.overLimit) {
        turnAwayClient(accepted.fd, NoticeReason::outOfDescriptors, !sideSocket);
        holdSpareDescriptor(session.spareFD);
        return false;
    }
    return accepted.fd >= 0;
}

void writeStatus(Session& session) {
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
    std::string text = encodeStatus(fields);
    // Written in place, as readers expect, but never through a link planted at the path.
    OwnedFd file(::open(session.statusPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    bool written = file.get() >= 0 && writeAll(file.get(), asBytes(text));
    // Said once when writing starts to fail, not at every later attempt.
    if (!written && !session.statusWriteFailed) {
        writeMessage("не удалось записать файл состояния " + session.statusPath + ": " + std::strerror(errno) + "\n");
    }
    session.statusWriteFailed = !written;
}

}  // namespace corvel
