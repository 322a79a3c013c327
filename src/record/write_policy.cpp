/*
 * Times the writes of changed history: callers report changes and outcomes, and repeated failures
 * lengthen the pause between attempts.
 */
#include "record/write_policy.h"

#include <algorithm>

namespace corvel {

void WritePolicy::historyMoved(Clock::time_point now) {
    // Only the earliest unwritten change counts, so steady output cannot postpone the write.
    if (!unwrittenSince_) unwrittenSince_ = now;
}

std::optional<WritePolicy::Clock::time_point> WritePolicy::nextWriteAt() const {
    if (!unwrittenSince_) return std::nullopt;
    if (!lastAttempt_) return unwrittenSince_;
    return std::max(*lastAttempt_ + pause_, *unwrittenSince_);
}

bool WritePolicy::writeDue(Clock::time_point now) const {
    std::optional<Clock::time_point> due = nextWriteAt();
    return due && now >= *due;
}

void WritePolicy::written(Clock::time_point now) {
    lastAttempt_ = now;
    unwrittenSince_.reset();
    failures_ = 0;
    pause_ = interval_;
}

void WritePolicy::writeFailed(Clock::time_point now) {
    lastAttempt_ = now;
    // The first failure keeps the pause; later ones in a row double it, up to a cap never below
    // interval_.
    if (failures_++ > 0) pause_ = std::min(pause_ * 2, std::max(retryLimit, interval_));
}

}  // namespace corvel
