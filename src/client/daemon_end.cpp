#include "client/daemon_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "system/io.h"

namespace corvel {
namespace {

constexpr auto stopTimeout = std::chrono::milliseconds(1000);

// Reaps the child `pid` if it ends within `timeout`; true once it is gone.
bool reapWithin(pid_t pid, std::chrono::milliseconds timeout) {
    Deadline deadline{timeout};
    for (;;) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) return true;
        if (deadline.passed()) return false;
        ::poll(nullptr, 0, 10);
    }
}

}  // namespace

std::string endDaemon(pid_t pid) {
    std::string which = "its daemon (pid " + std::to_string(pid) + ")";
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) return which + " had ended";
    ::kill(pid, SIGTERM);
    if (reapWithin(pid, stopTimeout)) return "ended " + which;
    ::kill(pid, SIGKILL);
    if (reapWithin(pid, stopTimeout)) return "killed " + which + ", which ignored SIGTERM";
    return which + " did not end even on SIGKILL";
}

}  // namespace corvel
