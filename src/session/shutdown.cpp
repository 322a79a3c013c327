#include "session/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "session/side_door.h"
#include "system/session_files.h"

namespace corvel {
namespace {

// The only state the termination handler reads; set once, before it is installed.
const char* socketPathC = nullptr;
const char* statusPathC = nullptr;
const char* lockPathC = nullptr;
const char* sidePathC = nullptr;

// The lock file goes last, while this process still holds the lock: until then no other
// daemon can take the name and create files that these unlinks would remove.
extern "C" void onTerminationSignal(int) {
    if (socketPathC != nullptr) ::unlink(socketPathC);
    if (statusPathC != nullptr) ::unlink(statusPathC);
    if (sidePathC != nullptr) ::unlink(sidePathC);
    if (lockPathC != nullptr) ::unlink(lockPathC);
    ::_exit(exitWith::ok);
}

void setDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

char* copyOf(const std::string& text) { return text.empty() ? nullptr : ::strdup(text.c_str()); }

}  // namespace

void cleanUp(Session& session) {
    finishNotice(session.link, NoticeReason::takenOver);
    dropClient(session.link);
    closeSideDoor(session);
    ::close(session.listener);
    ::unlink(session.socketPath.c_str());
    ::unlink(session.statusPath.c_str());
    removeInputRecords(session.socketPath);
    if (!session.lockPath.empty()) ::unlink(session.lockPath.c_str());
    std::exit(exitWith::ok);
}

void ignoreHangupAndPipeSignals() {
    setDisposition(SIGHUP, SIG_IGN);
    setDisposition(SIGPIPE, SIG_IGN);
}

void installTerminationHandler(const Session& session) {
    socketPathC = copyOf(session.socketPath);
    statusPathC = copyOf(session.statusPath);
    lockPathC = copyOf(session.lockPath);
    sidePathC = copyOf(session.side.path);
    setDisposition(SIGTERM, onTerminationSignal);
}

void unblockOwnSignals() {
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, SIGTERM);
    sigaddset(&own, SIGCHLD);
    ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
}

}  // namespace corvel
