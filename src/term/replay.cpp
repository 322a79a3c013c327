#include "term/replay.h"

#include <algorithm>
#include <string_view>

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

ByteBuffer withoutScrollbackErase(Bytes replay) {
    // Wherever these bytes stand, a terminal reads them as the sequence: an ESC ends any
    // string or sequence that was open and begins a new one.
    constexpr std::string_view erase = "\x1b[3J";
    constexpr std::uint8_t cancel = 0x18;
    std::string_view text(reinterpret_cast<const char*>(replay.data()), replay.size());
    ModeTracker sequences;
    ByteBuffer out;
    out.reserve(replay.size());
    std::size_t from = 0;
    for (std::size_t found = text.find(erase); found != std::string_view::npos; found = text.find(erase, from)) {
        Bytes before = replay.subspan(from, found - from);
        sequences.feed(before);
        out.append(before);
        // What the ESC abandoned stays abandoned (CAN does that without starting anything),
        // so the bytes after it are not read as the rest of an earlier sequence.
        if (!sequences.atSequenceBoundary()) {
            out.append(cancel);
            sequences.feed(Bytes(&cancel, 1));
        }
        from = found + erase.size();
    }
    out.append(replay.subspan(from));
    return out;
}

}  // namespace corvel
