#pragma once

// A signal that wakes a poll loop: its handler writes one byte to a pipe whose read end the
// loop polls, and touches nothing else.

namespace corvel {

// Catches `signal` (with sigaction `flags` beside SA_RESTART) from now on and returns the
// pipe's read end, non-blocking and close-on-exec; -1 when no pipe could be made, in which
// case the signal is still caught, only without waking anyone.
int wakeOnSignal(int signal, int flags = 0);

// Reads away the bytes that signals left on `readEnd` (nothing when it is -1).
void drainWakeups(int readEnd);

}  // namespace corvel
