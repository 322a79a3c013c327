#pragma once

// The gate that one connection's output passes on its way to the screen. A session sends its
// history (the replay) first; asked for the modes, the client holds it until the answer says
// where the replay may start and which modes are in force there, and shows only what this
// window has not shown before when it knows that (the offsets). Standard error kept before
// the client came is shown before the live standard error. Everything else goes to the
// screen as it comes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvel/console.h"
#include "corvel/screen.h"
#include "protocol/byte_buffer.h"
#include "protocol/frame.h"

namespace corvel::tool {

// Where a client stands in a session's output: the session's identifier, and how many
// output bytes the session had produced up to the last one received.
struct StreamPosition {
    std::string session;
    std::uint64_t offset = 0;
};

// Output that waits for the answer about the replay: the replay is cut where that answer
// says and cleaned, then shown with what came live after it. It is shown whole, or dropped
// with its connection; until shown it does not count as seen.
class HeldOutput {
public:
    void add(ByteBuffer&& bytes, bool live) { (live ? live_ : replay_).append(std::move(bytes)); }
    Bytes replay() const { return replay_.bytes(); }
    // Shows it on `screen`, leaving out the replay's first `skip` bytes, and empties it.
    void release(Screen& screen, std::size_t skip = 0);

private:
    ByteBuffer replay_;
    ByteBuffer live_;
};

class ReplayGate {
public:
    // The answers about the replay that the connection asked for.
    struct Asked {
        bool modes = false;
        bool offsets = false;
        bool errors = false;
    };
    // `shown` is where the output on the screen ends in the session's stream, once a proxy
    // said where its stream begins: kept up to date as output is shown, and left alone by a
    // connection that shows nothing. `seenBefore`: the window showed the session's output up
    // to there before.
    ReplayGate(Screen& screen, Console& console, std::optional<StreamPosition>& shown, Asked asked,
               std::optional<std::uint64_t> seenBefore);

    // An answer asked for has not come yet: an exit status waits for it.
    bool awaitingAnswers() const { return awaitingModes_ || awaitingErrors_ || awaitingOffset_; }
    // The welcome: answers that were not granted will not come.
    void granted(const std::vector<std::string>& names);
    // A proxy's stream begins at `start` (its resume frame).
    void startsAt(StreamPosition start) { received_ = std::move(start); }
    bool started() const { return received_.has_value(); }

    void takeOutput(ByteBuffer& payload);  // takes the payload's bytes
    void takeReplayEnd();
    void takeModes(const ByteBuffer& payload);
    void takeReplayOffset(Bytes payload);
    // The session left out output this terminal was too far behind for.
    void takeSkipped(const SkippedOutput& skipped);
    void takeErrorOutput(Bytes bytes);
    // The standard error kept before we came (empty: none will come), then what came live.
    void takeErrorHistory(Bytes kept);
    // The held output as it came, for a session that will not answer; an erase of the
    // scrollback is still left out of the replay.
    void release();

    // Where in the session's output this connection's output ends, once the replay's end is
    // known (the offsets extension).
    std::optional<std::uint64_t> outputEnd() const;

private:
    bool showUnseenReplay(const ModesAnswer& answer);
    void noteShown();

    Screen& screen_;
    Console& console_;
    std::optional<StreamPosition>& shown_;
    const std::optional<std::uint64_t> seenBefore_;
    // Where the bytes received so far end, once a proxy has said where its stream begins.
    std::optional<StreamPosition> received_;
    // While the answer to the modes request is due, output is held: the replay must be cut
    // and cleaned before it is shown, and the modes set before it.
    bool awaitingModes_;
    bool replayEnded_ = false;
    HeldOutput held_;
    // With offsets: where the replay ends in the session's output, and the live bytes since.
    // The modes answer waits for it when the window has seen part of the replay.
    bool awaitingOffset_;
    std::optional<std::uint64_t> replayEndOffset_;
    std::uint64_t liveBytes_ = 0;
    std::optional<ByteBuffer> modesAnswer_;
    // While the standard error kept before we came is due, live standard error waits.
    bool awaitingErrors_;
    ByteBuffer heldErrors_;
};

}  // namespace corvel::tool
