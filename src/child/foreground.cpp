/*
 * Asks the terminal at the moment of signalling which group is in front, so a program started from
 * the shell is reached too.
 */
#include "child/foreground.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace corvel {

void signalWindowChange(const Session& session) {
    if (session.exitCode) return;
    pid_t group = ::tcgetpgrp(session.readFD);
    if (group > 0) {
        ::killpg(group, SIGWINCH);
    } else {
        ::kill(session.childPID, SIGWINCH);
    }
}

}  // namespace corvel
