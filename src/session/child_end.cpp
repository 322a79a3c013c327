/*
 * Finds out how the child ended without ever blocking on it. The SIGCHLD handler writes a byte to
 * a pipe whose read end, childEndSignal, can be waited on; reapChild empties the pipe and collects
 * the status. noteOutputEnded starts a deadline, after which childEndDue turns true even without a
 * status, and childEndWaitMs tells how long is left.
 */
#include "session/child_end.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/io.h"

namespace corvel {
namespace {

// After its output ends the child is usually reapable within a moment (a shell closes the
// terminal just before it exits); this bounds the wait for one that keeps running.
constexpr auto reapWait = std::chrono::milliseconds(300);

int childEndPipeWrite = -1;  // the only state the SIGCHLD handler touches

extern "C" void onChildSignal(int) {
    int savedErrno = errno;
    char byte = 0;
    ssize_t ignored = ::write(childEndPipeWrite, &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

}  // namespace

void watchChildEnd(Session& session) {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) return;  // the deadline still ends the wait
    for (int fd : ends) {
        setCloseOnExec(fd);
        // A full pipe must not hang the handler, and an empty one must end the drain loop in
        // reapChild.
        setNonBlocking(fd, true);
    }
    session.childEndSignal = ends[0];
    // Set before the handler is installed, so that an early signal finds a valid descriptor.
    childEndPipeWrite = ends[1];
    struct sigaction action {};
    action.sa_handler = onChildSignal;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

void noteOutputEnded(Session& session) {
    session.outputEnded = true;
    session.reapDeadline = std::chrono::steady_clock::now() + reapWait;
    reapChild(session);
}

void reapChild(Session& session) {
    char drained[64];
    // Drained before waitpid: a child ending in between leaves a fresh byte, whereas draining
    // afterwards could swallow it.
    while (session.childEndSignal >= 0 && ::read(session.childEndSignal, drained, sizeof drained) > 0) {
    }
    if (session.waitStatus) return;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(session.childPID, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == session.childPID) session.waitStatus = status;
}

bool childEndDue(const Session& session) {
    if (!session.outputEnded || session.exitCode) return false;
    return session.waitStatus || std::chrono::steady_clock::now() >= session.reapDeadline;
}

std::int32_t exitCodeToRecord(const Session& session) {
    return session.waitStatus ? exitCodeFromWaitStatus(*session.waitStatus) : 0;
}

int childEndWaitMs(const Session& session) {
    if (!session.outputEnded || session.exitCode || session.waitStatus) return -1;
    // Rounded up, since 0.4 ms cut to 0 would make the caller spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(session.reapDeadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::int32_t exitCodeFromWaitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child killed by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

}  // namespace corvel
