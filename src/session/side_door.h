#pragma once

// The side socket's clients on the session's side: who is let in, what each is sent, and how
// a sender's input joins the one stream of input (see link/side_clients.h).

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include <poll.h>

#include "session/session.h"

namespace corvel {

// Opens the side socket beside the session's. Says why and serves none when it cannot.
void openSideDoor(Session& session);

// Makes the side socket again when it was removed; false when it is there or cannot be made.
bool restoreSideDoor(Session& session);

// Appends the side socket's poll entries: the listener, then one per side client, in order.
void addSidePollEntries(const Session& session, std::vector<pollfd>& set);

// Serves what poll found for the entries addSidePollEntries added, starting at `entries`.
void serveSideDoor(Session& session, std::span<const pollfd> entries);

// Live output and standard error for every watcher. While `flowing` (more output is
// coming at once) a watcher's output is held until a full write's worth has gathered.
void sendOutputToWatchers(Session& session, std::span<const Bytes> frames, bool flowing);
// The output paused: what watchers' output was held goes out now.
void releaseWatcherOutput(Session& session);
// How long held output may wait for more before the flow counts as paused.
std::optional<std::chrono::steady_clock::time_point> watcherOutputDue(const Session& session);
void sendErrorOutputToWatchers(Session& session, Bytes bytes);

// A watcher that asked for lossless flow is behind: the program's output waits for it.
bool watcherHoldsOutputBack(const Session& session);

// Watchers that skipped output go on where they may (see resumeSkippedOutput).
void resumeSkippingWatchers(Session& session);

// The program has ended: watchers and waiters get its exit status, senders learn that what
// they sent is no longer read.
void tellSideClientsOfEnd(Session& session);

// Delivers senders' input frames whose turn has come, and closes senders whose input the
// child has taken. Call once per pass.
void serveSenders(Session& session);

// When a side client is next due to be closed: one that has not said what it came for, or a
// sender left waiting behind the attached client's unfinished frame.
std::optional<std::chrono::steady_clock::time_point> sideDeadline(const Session& session);

// True while a waiter has not yet been written its exit status: the session stays for it.
bool waiterOwedStatus(const Session& session);

// How many watchers look on now.
std::size_t watcherCount(const Session& session);

// Gives each side client a moment to take what is queued for it, then closes them all and
// removes the side socket: the daemon is about to end.
void closeSideDoor(Session& session);

}  // namespace corvel
