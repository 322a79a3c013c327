// Program output as the mode tracker, the scrollback filter and the replay start read it, and
// typed bytes as the key finder reads them. The first byte chooses where the output is split
// and which control key is looked for.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "term/key_forms.h"
#include "term/mode_tracker.h"
#include "term/replay.h"
#include "term/replay_filter.h"

namespace {

using corvel::Bytes;
using corvel::ModeTracker;
using corvel::TerminalModes;

// A terminal sees only the entries below a stack's depth; those above are left over by pops.
TerminalModes observable(TerminalModes modes) {
    for (TerminalModes::KeyboardStack* stack : {&modes.mainKeyboard, &modes.alternateKeyboard}) {
        std::fill(stack->entries.begin() + stack->depth, stack->entries.end(), std::uint8_t{0});
    }
    return modes;
}

bool sameState(const ModeTracker& a, const ModeTracker& b) {
    return a.modes() == b.modes() && a.atSequenceBoundary() == b.atSequenceBoundary() &&
           a.atLineStart() == b.atLineStart();
}

// enterSequence recreates the modes and leaveSequence undoes them, except for synchronized
// output (never entered) and the alternate screen's keyboard stack while the main screen is
// shown (neither written nor cleared).
void checkEnterAndLeave(const ModeTracker& tracker) {
    const TerminalModes modes = observable(tracker.modes());
    const bool onMainScreen = modes.alternateScreen == 0;

    TerminalModes expectedAfterEnter = modes;
    expectedAfterEnter.synchronizedOutput = false;
    if (onMainScreen) expectedAfterEnter.alternateKeyboard = {};
    ModeTracker entered;
    entered.feed(tracker.enterSequence().bytes());
    if (observable(entered.modes()) != expectedAfterEnter || !entered.atSequenceBoundary()) std::abort();

    TerminalModes expectedAfterLeave;
    if (onMainScreen) expectedAfterLeave.alternateKeyboard = modes.alternateKeyboard;
    ModeTracker left = tracker;
    corvel::ByteBuffer leave = tracker.leaveSequence();
    left.feed(leave.bytes());
    if (observable(left.modes()) != expectedAfterLeave) std::abort();
    if (!leave.empty() && !left.atSequenceBoundary()) std::abort();
}

void checkReplayStart(Bytes output, std::size_t split) {
    ModeTracker before;
    before.feed(output.first(split));
    Bytes history = output.subspan(split);
    std::size_t half = history.size() / 2;
    corvel::ReplayStart start = corvel::replayStart(before, {history.first(half), history.subspan(half)});
    if (start.skip > history.size()) std::abort();
    before.feed(history.first(start.skip));
    if (start.skip < history.size() && !before.atSequenceBoundary()) std::abort();
    if (start.modes.text() != before.enterSequence().text()) std::abort();
}

// What a clean replay leaves out sets no mode (a CAN stands in for a sequence that ended an
// open one): the modes come out the same, and nothing is added.
void checkCleanReplay(Bytes output, const ModeTracker& whole) {
    corvel::ByteBuffer filtered = corvel::cleanReplay(output);
    if (filtered.size() > output.size()) std::abort();
    ModeTracker tracker;
    tracker.feed(filtered.bytes());
    if (tracker.modes() != whole.modes() || tracker.atSequenceBoundary() != whole.atSequenceBoundary()) std::abort();
}

void checkFindKey(Bytes typed, std::uint8_t key) {
    std::optional<corvel::KeyMatch> match = corvel::findKey(typed, key);
    auto plain = std::find(typed.begin(), typed.end(), key);
    if (!match) {
        if (plain != typed.end()) std::abort();
        return;
    }
    if (match->length == 0 || match->offset + match->length > typed.size()) std::abort();
    // Nothing earlier was the key, and what was found is the byte or a control sequence.
    if (plain < typed.begin() + static_cast<std::ptrdiff_t>(match->offset)) std::abort();
    if (match->length == 1 && typed[match->offset] != key) std::abort();
    if (match->length > 1 && (typed[match->offset] != 0x1b || typed[match->offset + 1] != '[')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes output(data + 1, size - 1);
    const std::size_t split = data[0] % (output.size() + 1);

    ModeTracker whole;
    whole.feed(output);
    ModeTracker pieces;
    pieces.feed(output.first(split));
    pieces.feed(output.subspan(split));
    if (!sameState(pieces, whole)) std::abort();

    checkEnterAndLeave(whole);
    checkReplayStart(output, split);
    checkCleanReplay(output, whole);
    checkFindKey(output, static_cast<std::uint8_t>(data[0] & 0x1f));
    return 0;
}
