#include "term/replay.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// Text as a terminal lays it out, without a screen: a character takes a column and a
// sequence none; after a carriage return the line is as wide as it ever was.
class TextColumns {
public:
    // Takes the next byte; true for a line feed, which starts a line.
    bool feed(std::uint8_t byte) {
        bool text = sequences_.atSequenceBoundary();
        sequences_.feed(Bytes(&byte, 1));
        if (!text || !sequences_.atSequenceBoundary()) return false;
        switch (byte) {
            case '\n': column_ = widest_ = 0; return true;
            case '\r': widest_ = std::max(widest_, column_); column_ = 0; break;
            case '\t': column_ = (column_ / 8 + 1) * 8; break;
            case '\b': column_ -= column_ != 0 ? 1 : 0; break;
            default: column_ += byte >= 0x20 && byte != 0x7f && !isContinuationByte(byte) ? 1 : 0; break;
        }
        return false;
    }
    std::size_t width() const { return std::max(column_, widest_); }

private:
    ModeTracker sequences_;
    std::size_t column_ = 0;
    std::size_t widest_ = 0;
};

// Where in the line from `from` the text of its last `rows` rows begins.
std::size_t lastRowsOfLine(Bytes replay, std::size_t from, std::size_t rows, std::size_t lineRows, WindowSize window) {
    std::size_t skipped = (lineRows - rows) * window.columns;
    TextColumns columns;
    while (from < replay.size() && columns.width() < skipped) columns.feed(replay[from++]);
    return from;
}

}  // namespace

std::size_t lastScreenStart(Bytes replay, WindowSize window) {
    if (window.rows == 0 || window.columns == 0) return replay.size();
    // A screenful is never further back than this: four bytes to a character at most, and
    // a generous allowance for the sequences among them.
    std::size_t lookBack = std::size_t{window.rows} * window.columns * 4 + 65536;
    std::size_t tailStart = replay.size() > lookBack ? replay.size() - lookBack : 0;
    struct Line {
        std::size_t start;
        std::size_t rows;
    };
    std::vector<Line> lines{{tailStart, 0}};
    auto rowsOf = [&](std::size_t width) { return std::max<std::size_t>(1, (width + window.columns - 1) / window.columns); };
    TextColumns columns;
    for (std::size_t at = tailStart; at < replay.size(); ++at) {
        std::size_t width = columns.width();
        if (!columns.feed(replay[at])) continue;
        lines.back().rows = rowsOf(width);
        lines.push_back({at + 1, 0});
    }
    lines.back().rows = rowsOf(columns.width());
    std::size_t rows = 0, start = replay.size();
    auto line = lines.rbegin();
    for (; line != lines.rend() && rows + line->rows <= window.rows; ++line) {
        rows += line->rows;
        start = line->start;
    }
    // A line too long for the rows left: its last rows.
    if (line != lines.rend() && rows < window.rows) {
        start = lastRowsOfLine(replay, line->start, window.rows - rows, line->rows, window);
    }
    return start;
}

namespace {

// Blanks every row of a window's screen, bottom first, and leaves the cursor at its top:
// erasing the lines one by one, unlike erasing the screen, scrolls nothing into any
// terminal's scrollback.
ByteBuffer blankScreen(std::uint16_t rows) {
    ByteBuffer out;
    for (std::uint16_t row = rows; row >= 1; --row) {
        std::string line = "\x1b[" + std::to_string(row) + "H\x1b[2K";
        out.append(asBytes(line));
    }
    out.append(asBytes(std::string_view("\x1b[H")));
    return out;
}

}  // namespace

ReplayStart unseenReplayStart(ModeTracker modesBefore, Bytes replay, std::size_t seen,
                              std::optional<WindowSize> window) {
    constexpr std::size_t lookBack = 4096;
    seen = std::min(seen, replay.size());
    std::size_t floor = seen > lookBack ? seen - lookBack : 0;
    std::size_t from = seen;
    while (from > floor && replay[from - 1] != '\n') --from;
    if (from == floor && floor != 0 && replay[from - 1] != '\n') from = seen;  // no line start near
    std::size_t screen = window ? lastScreenStart(replay, *window) : from;
    bool redraw = screen < from;
    from = std::min(from, screen);
    modesBefore.feed(replay.first(from));
    ReplayStart start = replayStart(modesBefore, {replay.subspan(from), Bytes()});
    start.skip += static_cast<std::uint32_t>(from);
    if (redraw) {
        ByteBuffer modes = blankScreen(window->rows);
        modes.append(start.modes.bytes());
        start.modes = std::move(modes);
    }
    return start;
}

}  // namespace corvel
