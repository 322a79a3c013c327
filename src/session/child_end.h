#pragma once

#include "session/session.h"

namespace corvel {

// The child's end is recorded once its output has ended and it has been reaped, so that its
// real exit status follows its last output. A child that keeps running after closing its
// output is waited for a short while only, with the loop serving meanwhile: then 0 is
// recorded, and the child is still reaped whenever it ends.

// SIGCHLD wakes the loop through a pipe (childEndSignal) from now on.
void watchChildEnd(Session& session);

// The child's output reported end of file: the wait for its status begins.
void noteOutputEnded(Session& session);

// Collects the child's status if it has ended; called whenever SIGCHLD's pipe is readable.
void reapChild(Session& session);

// True when the child's end is to be recorded now.
bool childEndDue(const Session& session);

// The exit code to record: the reaped status, else 0.
std::int32_t exitCodeToRecord(const Session& session);

// How long the loop may sleep before the wait for the child's status runs out; -1 when no
// such wait is on.
int childEndWaitMs(const Session& session);

// Turns a waitpid status word into the exit code clients see: the exit status, or 128 plus
// the number of the signal that ended the child.
std::int32_t exitCodeFromWaitStatus(int status);

}  // namespace corvel
