#include "corvel/replay_gate.h"

#include <algorithm>

#include "term/mode_tracker.h"
#include "term/replay.h"
#include "term/replay_filter.h"

namespace corvel::tool {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void HeldOutput::release(Screen& screen, std::size_t skip) {
    // Queries and one-time effects are left out of a replay: they happened when it was live.
    for (Bytes piece : cleanReplayPieces(replay_.bytes().subspan(std::min(skip, replay_.size())))) screen.show(piece);
    screen.show(live_.bytes());
    replay_.clear();
    live_.clear();
}

ReplayGate::ReplayGate(Screen& screen, Console& console, std::optional<StreamPosition>& shown, Asked asked,
                       std::optional<std::uint64_t> seenBefore)
    : screen_(screen),
      console_(console),
      shown_(shown),
      seenBefore_(seenBefore),
      awaitingModes_(asked.modes),
      awaitingOffset_(asked.offsets),
      awaitingErrors_(asked.errors) {}

void ReplayGate::granted(const std::vector<std::string>& names) {
    if (!contains(names, extension::modes)) release();
    if (!contains(names, extension::errors)) takeErrorHistory({});
    if (!contains(names, extension::offsets)) awaitingOffset_ = false;
}

void ReplayGate::takeOutput(ByteBuffer& payload) {
    if (replayEnded_) liveBytes_ += payload.size();
    if (received_) received_->offset += payload.size();
    if (awaitingModes_) return held_.add(std::move(payload), replayEnded_);
    // Standard output may go elsewhere (a pipe to tee) and still reach this terminal, which
    // would answer the replay's queries as if typed.
    if (!replayEnded_ && console_.interactive()) {
        for (Bytes piece : cleanReplayPieces(payload.bytes())) screen_.show(piece);
    } else {
        screen_.show(payload.bytes());
    }
    noteShown();
}

void ReplayGate::takeReplayEnd() {
    replayEnded_ = true;
    if (!awaitingModes_) noteShown();  // an empty replay is shown too
}

// What this connection received is on the screen: a next connection resumes after it.
void ReplayGate::noteShown() {
    if (received_) shown_ = received_;
}

void ReplayGate::release() {
    if (!awaitingModes_) return;
    awaitingModes_ = false;
    held_.release(screen_);
    noteShown();
}

// The modes in force where the replay starts, then the replay from that safe point.
void ReplayGate::takeModes(const ByteBuffer& payload) {
    if (awaitingOffset_ && seenBefore_) {
        modesAnswer_ = payload;  // shown once it is known what the window has seen
        return;
    }
    std::optional<ModesAnswer> answer = decodeModes(payload.bytes());
    if (!awaitingModes_ || !answer) return release();
    if (showUnseenReplay(*answer)) return;
    awaitingModes_ = false;
    screen_.show(answer->sequences);
    held_.release(screen_, answer->skip);
    noteShown();
}

// Where the window left off, when the replay holds it and the main screen was shown there:
// the modes in force at the start of that line (or of the last screenful, drawn over the
// window's screen, when that is earlier), then the replay from there. False when the whole
// replay is to be shown.
bool ReplayGate::showUnseenReplay(const ModesAnswer& answer) {
    if (!seenBefore_ || !replayEndOffset_) return false;
    Bytes replay = held_.replay();
    std::size_t skip = std::min<std::size_t>(answer.skip, replay.size());
    std::uint64_t replayStartOffset = *replayEndOffset_ - replay.size();
    if (*seenBefore_ < replayStartOffset + skip || *seenBefore_ > *replayEndOffset_) return false;
    ModeTracker modes;
    modes.feed(answer.sequences);
    ReplayStart start =
        unseenReplayStart(modes, replay.subspan(skip), *seenBefore_ - replayStartOffset - skip, console_.windowSize());
    // A program on the alternate screen is drawn whole: that screen keeps no scrollback to
    // fill, and a program that does not redraw on its own would leave it blank.
    if (start.onAlternateScreen) return false;
    awaitingModes_ = false;
    screen_.show(start.modes.bytes());
    held_.release(screen_, skip + start.skip);
    noteShown();
    return true;
}

void ReplayGate::takeReplayOffset(Bytes payload) {
    std::optional<std::uint64_t> end = decodeReplayOffset(payload);
    if (!end) return;
    replayEndOffset_ = end;
    awaitingOffset_ = false;
    if (std::optional<ByteBuffer> answer = std::exchange(modesAnswer_, std::nullopt)) takeModes(*answer);
}

std::optional<std::uint64_t> ReplayGate::outputEnd() const {
    if (!replayEndOffset_) return std::nullopt;
    return *replayEndOffset_ + liveBytes_;
}

// The terminal leaves the modes of what it showed for those in force where the output goes on.
void ReplayGate::takeSkipped(const SkippedOutput& skipped) {
    release();
    if (replayEnded_) liveBytes_ += skipped.outputBytes;
    if (received_) received_->offset += skipped.outputBytes;
    if (screen_.isTerminal()) {
        screen_.startOver();
        screen_.show(skipped.sequences);
    }
}

void ReplayGate::takeErrorHistory(Bytes kept) {
    if (!awaitingErrors_) return;
    awaitingErrors_ = false;
    console_.writeErrors(kept);
    console_.writeErrors(heldErrors_.bytes());
    heldErrors_.clear();
}

void ReplayGate::takeErrorOutput(Bytes bytes) {
    if (awaitingErrors_) return heldErrors_.append(bytes);
    console_.writeErrors(bytes);
}

}  // namespace corvel::tool
