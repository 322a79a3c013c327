/*
 * Both functions advance a by-value copy of the mode tracker to where showing can begin, then take
 * the mode setup from it. The unseen variant first picks a line start, and replayStart moves past
 * anything cut in two there.
 */
#include "term/replay.h"

#include <algorithm>

namespace corvel {
namespace {

bool isContinuationByte(std::uint8_t byte) { return (byte & 0xc0) == 0x80; }

}  // namespace

ReplayStart replayStart(ModeTracker modesBefore, const std::array<Bytes, 2>& history) {
    ReplayStart start;
    bool sawText = false;
    int continuations = 0;
    for (Bytes segment : history) {
        for (std::uint8_t byte : segment) {
            if (modesBefore.atSequenceBoundary()) {
                // A character is at most four bytes: three continuation bytes at the most.
                sawText = !isContinuationByte(byte) || continuations == 3;
                // An ESC at a boundary also ends the scan, so a sequence that starts whole is
                // kept.
                if (sawText) break;
                ++continuations;
            }
            modesBefore.feed(Bytes(&byte, 1));
            ++start.skip;
        }
        if (sawText) break;
    }
    start.modes = modesBefore.enterSequence();
    start.onAlternateScreen = modesBefore.modes().alternateScreen != 0;
    return start;
}

ReplayStart unseenReplayStart(ModeTracker modesBefore, Bytes replay, std::size_t seen) {
    constexpr std::size_t lookBack = 4096;
    seen = std::min(seen, replay.size());
    std::size_t floor = seen > lookBack ? seen - lookBack : 0;
    std::size_t from = seen;
    while (from > floor && replay[from - 1] != '\n') --from;
    // With seen at 10000 the floor is 5904, and a newline at 5903 still counts.
    if (from == floor && floor != 0 && replay[from - 1] != '\n') from = seen;  // no line start near
    modesBefore.feed(replay.first(from));
    ReplayStart start = replayStart(modesBefore, {replay.subspan(from), Bytes()});
    // replayStart counted from the subspan, so the bytes before it are added.
    start.skip += static_cast<std::uint32_t>(from);
    return start;
}

}  // namespace corvel
