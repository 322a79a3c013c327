#include "session/socket_file.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "session/side_door.h"
#include "system/signal_wakeup.h"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

// A socket file that cannot be watched, or could not be made again, is looked at this often.
constexpr auto socketCheckInterval = std::chrono::seconds(1);

// How many other sessions' sockets share this session's directory, counted up to `limit`.
std::size_t neighbouringSockets(const std::string& socketPath, std::size_t limit) {
    std::filesystem::path path(socketPath);
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(path.parent_path(), error);
         !error && it != std::filesystem::directory_iterator() && count < limit; it.increment(error)) {
        if (it->path().extension() == ".sock" && it->path().filename() != path.filename()) ++count;
    }
    return count;
}

}  // namespace

void acceptRestoreRequests(Session& session) {
    session.restoreRequests = wakeOnSignal(SIGUSR1);
    sigset_t request;
    sigemptyset(&request);
    sigaddset(&request, SIGUSR1);
    ::sigprocmask(SIG_UNBLOCK, &request, nullptr);
}

void watchSocketFile(Session& session) {
    if (session.restoreOnRequest) return;
    static const std::size_t budget = platform::socketWatchBudget();
    bool mayWatch = neighbouringSockets(session.socketPath, budget) < budget;
    session.socketWatch = mayWatch ? platform::PathWatch(session.socketPath) : platform::PathWatch();
    if (session.socketWatch.fd() < 0) session.socketCheckAt = Clock::now() + socketCheckInterval;
}

bool restoreSocketFile(Session& session) {
    bool watched = session.socketWatch.fd() >= 0;
    session.socketWatch.drain();
    drainWakeups(session.restoreRequests);
    session.socketCheckAt.reset();
    bool missing = ::access(session.socketPath.c_str(), F_OK) != 0;
    bool restored = missing && openListener(session.listener, session.socketPath);
    restoreSideDoor(session);
    if (restored) writeStatus(session);
    if (session.restoreOnRequest) return restored;  // the next request tries again
    if (restored || (watched && !missing)) {
        watchSocketFile(session);  // a new file, or the watched one changed
    } else {
        session.socketCheckAt = Clock::now() + socketCheckInterval;  // unwatched, or to try again
    }
    return restored;
}

}  // namespace corvel
