/*
 * Drains the session's queued input into the child in order; the frame handling in
 * client_messages.cpp then checks whether the queue is empty before letting later frames act.
 */
#include "link/child_input.h"

#include <unistd.h>

#include <cerrno>

namespace corvel {

void flushChildInput(Session& session) {
    if (session.exitCode) {
        session.childInput.clear();  // the child has gone; nobody will read it
        return;
    }
    while (!session.childInput.empty()) {
        ssize_t n = ::write(session.writeFD, session.childInput.data(), session.childInput.size());
        if (n > 0) {
            session.childInput.consume(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // A write returning 0 lands here too; emptying the queue is what ends the loop.
            session.childInput.clear();
        }
    }
}

}  // namespace corvel
