#pragma once

// Time as an attached client's loops see it: what the clock says, and the poll that waits on
// descriptors until a time-out. The process's own is `systemClock()`; a test gives one that
// moves only when waited on, so that back-off, heartbeats and deadlines are checked without
// waiting.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "client/input_ledger.h"

namespace corvel::tool {

class LoopClock {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~LoopClock() = default;
    virtual Clock::time_point now() const = 0;
    // The wall clock, which says when a key was typed (`InputLedger`).
    virtual InputLedger::Clock::time_point wallNow() const = 0;
    // Waits as poll(2) does: until an entry is ready or `timeoutMs` passed (negative: no limit).
    virtual int wait(std::span<pollfd> entries, int timeoutMs) = 0;

    // The milliseconds until `at`, rounded up; 0 once it has passed.
    int msUntil(Clock::time_point at) const {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now());
        return std::max(0, static_cast<int>(left.count()));
    }
};

// steady_clock, system_clock and the platform's poll.
LoopClock& systemClock();

}  // namespace corvel::tool
