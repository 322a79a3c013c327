#pragma once

// Where corvel proxy's replay to a reconnecting client begins.

#include <cstdint>
#include <optional>

namespace corvel::tool {

// The history holds the session's output from `historyStart` to `historyEnd`. The replay
// begins where the client left off (`from`), when that is in the same session and the
// history still holds it; else where the history begins.
inline std::uint64_t resumePoint(std::uint64_t historyStart, std::uint64_t historyEnd,
                                 std::optional<std::uint64_t> from, bool sameSession) {
    if (sameSession && from && *from >= historyStart && *from <= historyEnd) return *from;
    return historyStart;
}

}  // namespace corvel::tool
