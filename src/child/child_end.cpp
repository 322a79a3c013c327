#include "child/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "system/signal_wakeup.h"

namespace corvel {
namespace {

// After its output ends the child is usually reapable within a moment (a shell closes the
// terminal just before it exits); this bounds the wait for one that keeps running.
constexpr auto reapWait = std::chrono::milliseconds(300);

}  // namespace

void watchChildEnd(Child& child) {
    child.endSignal = wakeOnSignal(SIGCHLD, SA_NOCLDSTOP);  // without one, the deadline still ends the wait
}

void noteOutputEnded(Child& child) {
    child.outputEnded = true;
    child.reapDeadline = std::chrono::steady_clock::now() + reapWait;
    reapChild(child);
}

void reapChild(Child& child) {
    drainWakeups(child.endSignal);
    if (child.waitStatus) return;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child.pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == child.pid) child.waitStatus = status;
}

bool childEndDue(const Child& child) {
    if (!child.outputEnded || child.exitCode) return false;
    return child.waitStatus || std::chrono::steady_clock::now() >= child.reapDeadline;
}

void recordExitCode(Child& child) {
    child.exitCode = child.waitStatus ? exitCodeFromWaitStatus(*child.waitStatus) : 0;
    child.input.clear();  // the child will read no more of it
}

int childEndWaitMs(const Child& child) {
    if (!child.outputEnded || child.exitCode || child.waitStatus) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(child.reapDeadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::int32_t exitCodeFromWaitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

}  // namespace corvel
