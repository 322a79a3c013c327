#include "corvel/reconnect_schedule.h"

#include <algorithm>

namespace corvel::tool {

ReconnectSchedule::CatchUp ReconnectSchedule::afterLagDrop(Clock::time_point now) {
    // The link worked until now: the time a lost link had to be restored in is over.
    giveUpAt_ = Clock::time_point::max();
    // Output that keeps outrunning the link would otherwise repeat the handshake in a tight
    // loop: a catch-up soon after the last one waits, longer each time.
    bool again = now - lastCatchUp_ < std::chrono::milliseconds(longestCatchUpWaitMs);
    catchUpWaitMs_ = again ? std::min(std::max(catchUpWaitMs_ * 2, firstRetryMs), longestCatchUpWaitMs) : 0;
    lastCatchUp_ = now;
    return {catchUpWaitMs_, again};
}

void ReconnectSchedule::afterLoss(Clock::time_point now, std::chrono::seconds reconnectFor) {
    giveUpAt_ = now + reconnectFor;
    retryMs_ = firstRetryMs;
}

bool ReconnectSchedule::startsNow(Clock::time_point now, std::span<const Clock::time_point> pending) {
    if (!pending.empty() && pending.size() < attemptsAtOnce) {
        nextStart_ = std::min(nextStart_, pending.back() + std::chrono::milliseconds(overlapAfterMs));
    }
    return now >= nextStart_ && pending.size() < attemptsAtOnce;
}

void ReconnectSchedule::started(Clock::time_point now) {
    nextStart_ = now + std::chrono::milliseconds(retryMs_);
    retryMs_ = std::min(retryMs_ * 2, longestRetryMs);
}

ReconnectSchedule::Clock::time_point ReconnectSchedule::wakeAt(std::span<const Clock::time_point> pending) const {
    Clock::time_point at = giveUpAt_;
    // With as many pending as may be, the next start waits for one of them to end: waking for
    // it would only find it due again, at once, until then.
    if (pending.size() < attemptsAtOnce) at = std::min(at, nextStart_);
    if (!pending.empty()) at = std::min(at, pending.front() + std::chrono::milliseconds(attemptTimeoutMs));
    return at;
}

}  // namespace corvel::tool
