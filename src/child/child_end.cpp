#include "child/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "system/signal_wakeup.h"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

// After its output ends the child is usually reapable within a moment (a shell closes the
// terminal just before it exits), and after it is reaped the last of its output is read
// within a moment too; this bounds the wait for a child that keeps running, and for a process
// it left behind that keeps the terminal or the pipe open.
constexpr auto endWait = std::chrono::milliseconds(300);
// At the session's end: how long the child's process group may take to end after the
// hang-up and after SIGTERM, and the longest wait after SIGKILL (for a process held up in
// the kernel). Only the child's end wakes the wait; the rest of the group is looked at again
// after every slice.
constexpr auto endGrace = std::chrono::milliseconds(1000);
constexpr auto killWait = std::chrono::milliseconds(1000);
constexpr int groupLookMs = 20;

// Waits up to `limit` for every process of the child's group to end; true when none runs.
// The child is not reaped meanwhile: until it is, its process id, and with it the id of its
// group, names nobody else, so the group can be signalled.
bool groupEnded(const Child& child, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (platform::groupHasRunningProcess(child.pid)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{child.endSignal, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(std::min<decltype(left)>(left, groupLookMs)));
        drainWakeups(child.endSignal);
    }
    return true;
}

// The hang-up: a terminal whose master closes hangs up its foreground and its session's
// leader; a program behind pipes reads end of file and gets SIGPIPE when it writes.
void closeDescriptors(Child& child) {
    if (child.writeFD != child.readFD && child.writeFD >= 0) ::close(child.writeFD);  // one master on a terminal
    for (int fd : {child.readFD, child.errorFD}) {
        if (fd >= 0) ::close(fd);
    }
    child.readFD = child.writeFD = child.errorFD = -1;
}

}  // namespace

void watchChildEnd(Child& child) {
    child.endSignal = wakeOnSignal(SIGCHLD, SA_NOCLDSTOP);  // without one, the deadline still ends the wait
}

void noteOutputEnded(Child& child) {
    child.outputEnded = true;
    child.endDeadline = Clock::now() + endWait;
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
    if (reaped != child.pid) return;
    child.waitStatus = status;
    if (!child.outputEnded) child.endDeadline = Clock::now() + endWait;
}

bool childEndDue(const Child& child) {
    if (child.exitCode || (!child.outputEnded && !child.waitStatus)) return false;
    return (child.outputEnded && child.waitStatus) || Clock::now() >= child.endDeadline;
}

void recordExitCode(Child& child) {
    child.exitCode = child.waitStatus ? exitCodeFromWaitStatus(*child.waitStatus) : 0;
    child.input.clear();  // the child will read no more of it
}

int childEndWaitMs(const Child& child) {
    // A wait is on while exactly one half of the end is known.
    if (child.exitCode || child.outputEnded == child.waitStatus.has_value()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(child.endDeadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void endChild(Child& child) {
    bool signallable = !child.waitStatus;
    if (signallable) ::kill(child.pid, SIGHUP);
    closeDescriptors(child);
    if (!signallable) return;
    // The whole group is waited for, not the child alone: what the child started in its
    // group (and did not hang up when it ended) would otherwise outlive the session.
    if (!groupEnded(child, endGrace)) {
        ::killpg(child.pid, SIGTERM);
        if (!groupEnded(child, endGrace)) {
            ::killpg(child.pid, SIGKILL);
            groupEnded(child, killWait);
        }
    }
    reapChild(child);  // here: left to a parent that is slow to reap, it would look alive
}

std::int32_t exitCodeFromWaitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

}  // namespace corvel
