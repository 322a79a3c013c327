// The replay filter on any history: cleaning twice leaves what cleaning once left (nothing
// it keeps is something it would leave out), its pieces are the same bytes as its buffer,
// and a query never survives it: a terminal's view of the cleaned bytes (the mode tracker's
// queries) holds none, wherever the history was cut.

#include <cstdint>

#include "oracle.h"
#include "term/mode_tracker.h"
#include "term/replay_filter.h"

namespace {

using corvel::Bytes;
using corvel::fuzz::expect;
using corvel::fuzz::textOf;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes replay(data, size);
    corvel::ByteBuffer once = corvel::cleanReplay(replay);
    expect(once.size() <= replay.size(), "cleaning never adds more than it leaves out");
    corvel::ByteBuffer twice = corvel::cleanReplay(once.bytes());
    expect(twice.text() == once.text(), "cleaning a cleaned replay changes nothing");

    std::string pieces;
    for (Bytes piece : corvel::cleanReplayPieces(replay)) pieces += textOf(piece);
    expect(pieces == once.text(), "the pieces are the cleaned replay");

    corvel::ModeTracker terminal;
    terminal.collectQueries();
    terminal.feed(once.bytes());
    expect(terminal.takeQueries().empty(), "no query survives the filter");
    return 0;
}
