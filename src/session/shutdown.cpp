#include "session/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "link/outbox.h"

namespace corvel {
namespace {

// The only state the termination handler reads; set once, before it is installed.
const char* socketPathC = nullptr;
const char* statusPathC = nullptr;

extern "C" void onTerminationSignal(int) {
    if (socketPathC != nullptr) ::unlink(socketPathC);
    if (statusPathC != nullptr) ::unlink(statusPathC);
    ::_exit(exitWith::ok);
}

void setDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void cleanUp(Session& session) {
    dropClient(session);
    ::close(session.listener);
    ::unlink(session.socketPath.c_str());
    ::unlink(session.statusPath.c_str());
    std::exit(exitWith::ok);
}

void ignoreHangupAndPipeSignals() {
    setDisposition(SIGHUP, SIG_IGN);
    setDisposition(SIGPIPE, SIG_IGN);
}

void installTerminationHandler(const std::string& socketPath, const std::string& statusPath) {
    socketPathC = ::strdup(socketPath.c_str());
    statusPathC = ::strdup(statusPath.c_str());
    setDisposition(SIGTERM, onTerminationSignal);
}

}  // namespace corvel
