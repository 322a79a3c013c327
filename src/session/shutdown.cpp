#include "session/shutdown.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "session/side_door.h"
#include "system/session_files.h"

namespace corvel {
namespace {

// The only state the termination handler reads: the paths, set once before it is installed,
// and what the daemon made at them, which the loop updates whenever it makes a file again.
// The status file is known as its own through every step of its replacement; a socket or
// lock made again that a signal catches before it is recorded is left behind, as a daemon
// killed outright leaves its files.
const char* socketPathC = nullptr;
const char* statusPathC = nullptr;
const char* statusTemporaryPathC = nullptr;
const char* lockPathC = nullptr;
const char* sidePathC = nullptr;
pid_t pipeProgram = 0;  // pipe mode: the program, which leads its own process group

// A terminal that closes hangs up the processes on it; a program behind pipes is hung up
// here, with its group, as long as it is unreaped and its process id still names it. A
// program that this wait reaps has just ended: its id cannot have been taken again yet.
void hangUpPipeProgram() {
    if (pipeProgram <= 0) return;
    int status = 0;
    pid_t reaped = ::waitpid(pipeProgram, &status, WNOHANG);
    if (reaped == 0 || reaped == pipeProgram) ::killpg(pipeProgram, SIGHUP);
}

const Session* sessionMade = nullptr;

// Only files this daemon made are removed: one that someone else put at a path since is
// theirs. The lock file goes last, while this process still holds the lock: until then no
// other daemon can take the name and create files that these unlinks would remove.
extern "C" void onTerminationSignal(int) {
    hangUpPipeProgram();
    const Session::MadeFiles& made = sessionMade->made;
    removeOwnFile(socketPathC, made.socket);
    removeOwnFile(statusPathC, made.status);
    removeOwnFile(statusPathC, made.statusIncoming);  // a signal in the middle of a rewrite
    if (!sessionMade->nameLost && statusTemporaryPathC != nullptr) ::unlink(statusTemporaryPathC);  // a write cut short
    removeOwnFile(sidePathC, made.side);
    removeOwnFile(lockPathC, made.lock);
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
    removeOwnFile(session.socketPath.c_str(), session.made.socket);
    removeOwnFile(session.statusPath.c_str(), session.made.status);
    if (!session.nameLost) removeInputRecords(session.socketPath);  // another daemon's, once the name was lost
    removeOwnFile(session.lockPath.c_str(), session.made.lock);
    std::exit(exitWith::ok);
}

void ignoreHangupAndPipeSignals() {
    setDisposition(SIGHUP, SIG_IGN);
    setDisposition(SIGPIPE, SIG_IGN);
}

void installTerminationHandler(const Session& session) {
    socketPathC = copyOf(session.socketPath);
    statusPathC = copyOf(session.statusPath);
    statusTemporaryPathC = copyOf(session.statusTemporaryPath);
    lockPathC = copyOf(session.lockPath);
    sidePathC = copyOf(session.side.path);
    if (session.pipeMode) pipeProgram = session.child.pid;
    sessionMade = &session;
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
