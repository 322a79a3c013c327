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
                if (sawText) break;
                ++continuations;
            }
            modesBefore.feed(Bytes(&byte, 1));
            ++start.skip;
        }
        if (sawText) break;
    }
    start.modes = modesBefore.enterSequence();
    return start;
}

}  // namespace corvel
