#pragma once

// When an attachment over a transport tries to restore its link, and when it gives up. It
// decides only: the caller starts the transports, waits, and tells it what happened.

#include <chrono>
#include <cstddef>
#include <span>

#include "corvel/loop_clock.h"

namespace corvel::tool {

class ReconnectSchedule {
public:
    using Clock = LoopClock::Clock;

    // The waits between attempts that fail at once (the host refuses, the network is
    // unreachable): doubling from the first to the last, which is short, so that the session
    // is back soon after the network.
    static constexpr int firstRetryMs = 250;
    static constexpr int longestRetryMs = 1000;
    // An attempt that neither answers nor fails (its packets go nowhere) is not waited out:
    // after this long another starts beside it, up to `attemptsAtOnce`, and whichever answers
    // first wins. Each is given up after `attemptTimeoutMs`, before any ssh time-out would end
    // it. More at once would slow the one that gets through: when the network returns, each
    // does its handshake at the same moment.
    static constexpr int overlapAfterMs = 1000;
    static constexpr std::size_t attemptsAtOnce = 2;
    static constexpr int attemptTimeoutMs = 10000;
    // Output that keeps outrunning the link is caught up with at most this often, in the end.
    static constexpr int longestCatchUpWaitMs = 8000;

    // The session dropped the connection for falling behind: how long to wait before the next
    // (none the first time; longer each time it follows closely on the last), and whether it
    // did follow closely, which is then not said again. The time a lost link had to be
    // restored in does not bound it: the link worked.
    struct CatchUp {
        int waitMs = 0;
        bool again = false;
    };
    CatchUp afterLagDrop(Clock::time_point now);
    // The link was lost at `now`: attempts go on for `reconnectFor`, from the first wait.
    void afterLoss(Clock::time_point now, std::chrono::seconds reconnectFor);

    // A round of attempts starts, the first after `delayMs`.
    void beginRound(Clock::time_point now, int delayMs) { nextStart_ = now + std::chrono::milliseconds(delayMs); }
    bool givenUp(Clock::time_point now) const { return now >= giveUpAt_; }
    // An attempt started at `started` has had its time.
    static bool expired(Clock::time_point started, Clock::time_point now) {
        return now - started >= std::chrono::milliseconds(attemptTimeoutMs);
    }
    // Whether another attempt starts now beside those pending (their starts, oldest first).
    bool startsNow(Clock::time_point now, std::span<const Clock::time_point> pending);
    // One started at `now`: the next waits longer.
    void started(Clock::time_point now);
    // When to look again with those pending: the next start, the oldest's time-out or the end.
    Clock::time_point wakeAt(std::span<const Clock::time_point> pending) const;

private:
    Clock::time_point giveUpAt_ = Clock::time_point::max();
    Clock::time_point nextStart_{};
    int retryMs_ = firstRetryMs;
    Clock::time_point lastCatchUp_{};
    int catchUpWaitMs_ = 0;
};

}  // namespace corvel::tool
