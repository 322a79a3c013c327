#include "term/replay.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

struct StartCase {
    const char* name;
    std::string before;  // what the modes followed before the history
    std::string first;   // the history's two segments
    std::string second;
    std::uint32_t skip;
    std::string modes;
};

TEST(Replay, StartsAfterWhatWasCutInTwo) {
    const StartCase cases[] = {
        {"at a boundary", "", "hello", "", 0, ""},
        {"modes before", "\x1b[?1049h\x1b[?2004hx", "abc", "", 0, "\x1b[?1049h\x1b[?2004h"},
        {"torn CSI", "\x1b[?10", "49hmenu", "", 3, "\x1b[?1049h"},
        {"torn right after ESC", "\x1b", "[?25lx", "", 5, "\x1b[?25l"},
        {"torn SGR, modes before", "\x1b[?2004h\x1b[38;5;2", "14mtext", "", 3, "\x1b[?2004h"},
        {"skipped bytes reset the modes", "\x1b[?1049h\x1b[?2004h\x1b", "cabc", "", 1, ""},
        {"torn OSC ended by BEL", "\x1b]0;my ti", "tle\x07$ ", "", 4, ""},
        {"torn OSC ended by ST", "\x1b]0;title\x1b", "\\$ ", "", 1, ""},
        {"torn DCS", "\x1bP+q", "436f\x1b\\ok", "", 6, ""},
        {"torn 3-byte character", "\xe2", "\x82\xac is a euro", "", 2, ""},
        {"torn 4-byte character", "\xf0", "\x9f\x98\x80!", "", 3, ""},
        {"no more than three continuation bytes", "", "\x80\x80\x80\x80x", "", 3, ""},
        {"a whole character first", "", "\xe2\x82\xac", "", 0, ""},
        {"a sequence right after a torn character", "\xe2", "\x82\xac\x1b[?25l", "", 2, ""},
        {"sequence split across the segments", "\x1b[?10", "4", "9hmenu", 3, "\x1b[?1049h"},
        {"empty first segment", "\x1b[?25", "", "lx", 1, "\x1b[?25l"},
        {"character split across the segments", "\xf0", "\x9f", "\x98\x80!", 3, ""},
        {"the whole history inside a string", "\x1b]0;", "abc", "def", 6, ""},
    };
    for (const StartCase& c : cases) {
        ModeTracker before;
        before.feed(asBytes(c.before));
        ReplayStart start = replayStart(before, {asBytes(c.first), asBytes(c.second)});
        EXPECT_EQ(start.skip, c.skip) << c.name;
        EXPECT_EQ(start.modes.text(), c.modes) << c.name;
    }
}

TEST(Replay, LeavesOutScrollbackErases) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\x1b[3J", ""},
        {"\x1b[H\x1b[2J\x1b[3J$ ", "\x1b[H\x1b[2J$ "},
        {"a\x1b[2Jb", "a\x1b[2Jb"},
        {"a\x1b[3Jb\x1b[3Jc", "abc"},
        {"\x1b[3J\x1b[3J\x1b[3J", ""},
        {"\x1b[13J\x1b[?3J\x1b[3;1J\x1b[3K", "\x1b[13J\x1b[?3J\x1b[3;1J\x1b[3K"},
        {"\x1b]0;[3J\x07[3J", "\x1b]0;[3J\x07[3J"},  // no ESC: text
        {"\x1b]0;title\x07\x1b[3J", "\x1b]0;title\x07"},
        {"\x1bP+q\x07\x1b\\\x1b[3Jx", "\x1bP+q\x07\x1b\\x"},
    };
    for (const auto& [replay, expected] : cases) {
        EXPECT_EQ(withoutScrollbackErase(asBytes(replay)).text(), expected) << ::testing::PrintToString(replay);
    }
}

// An ESC ends an open string or sequence and starts a new one, in terminals as in
// ModeTracker itself: ESC [ 3 J there still erases the scrollback. It is left out, and a CAN
// still abandons what it ended, so that what follows is not read as part of it.
TEST(Replay, LeavesOutScrollbackErasesThatEndAnOpenString) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b]0;title\x1b[3J\x07", "\x1b]0;title\x18\x07"},
        {"\x1bPtmux;\x1b\x1b[3J\x1b\\", "\x1bPtmux;\x1b\x18\x1b\\"},
        {"\x1b[3\x1b[3Jx", "\x1b[3\x18x"},
        {"\x1b[?\x1b[3J;1016h", "\x1b[?\x18;1016h"},
    };
    for (const auto& [replay, expected] : cases) {
        ModeTracker tracker;
        tracker.feed(asBytes(replay.substr(0, replay.find("\x1b[3J") + 4)));
        // ModeTracker reads it as a sequence of its own.
        ASSERT_TRUE(tracker.atSequenceBoundary()) << ::testing::PrintToString(replay);
        EXPECT_EQ(withoutScrollbackErase(asBytes(replay)).text(), expected) << ::testing::PrintToString(replay);
    }
}

}  // namespace
}  // namespace corvel
