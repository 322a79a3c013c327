/*
 * Checks the tracker that reads a program's terminal output and keeps the modes it set, along with
 * line start, title, directory and queries. One table of output pieces serves two tests: the first
 * compares the tracked modes with hand-written changes to the defaults, the second feeds the enter
 * and leave sequences to further trackers. A long mixed stream then shows that the state does not
 * depend on how the output is cut into calls. Hand-written states are compared through observable,
 * because pops leave old entries in a stack.
 */
#include "term/mode_tracker.h"
#include "term/terminal_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Failures name the modes that differ from the defaults instead of dumping raw bytes.
void PrintTo(const TerminalModes& m, std::ostream* out) {
    const TerminalModes d;
    *out << "{";
    auto field = [&](const char* name, auto value, auto defaultValue) {
        // The unary plus turns a std::uint8_t into an int, which a stream prints as a number and
        // not as a character.
        if (value != defaultValue) *out << " " << name << "=" << +value;
    };
    field("alternateScreen", m.alternateScreen, d.alternateScreen);
    field("cursorKeysApplication", m.cursorKeysApplication, d.cursorKeysApplication);
    field("keypadApplication", m.keypadApplication, d.keypadApplication);
    field("originMode", m.originMode, d.originMode);
    field("autoWrap", m.autoWrap, d.autoWrap);
    field("cursorVisible", m.cursorVisible, d.cursorVisible);
    field("focusEvents", m.focusEvents, d.focusEvents);
    field("bracketedPaste", m.bracketedPaste, d.bracketedPaste);
    field("synchronizedOutput", m.synchronizedOutput, d.synchronizedOutput);
    field("mouseTracking", m.mouseTracking, d.mouseTracking);
    field("mouseEncoding", m.mouseEncoding, d.mouseEncoding);
    field("cursorStyle", m.cursorStyle, d.cursorStyle);
    field("modifyOtherKeys", m.modifyOtherKeys, d.modifyOtherKeys);
    auto stack = [&](const char* name, const TerminalModes::KeyboardStack& s) {
        // A stack still in its default state is left out, like a mode at its default.
        if (s == TerminalModes::KeyboardStack{}) return;
        *out << " " << name << "={base=" << +s.base << " entries=[";
        for (std::size_t i = 0; i < s.entries.size(); ++i) {
            if (i != 0) *out << ",";
            // The bar marks the depth: entries after it are left over and not in force.
            if (i == s.depth) *out << "|";
            *out << +s.entries[i];
        }
        *out << "] depth=" << +s.depth << "}";
    };
    stack("mainKeyboard", m.mainKeyboard);
    stack("alternateKeyboard", m.alternateKeyboard);
    *out << " }";
}

namespace {

using Change = void (*)(TerminalModes&);

// Builds an expected state by applying the row's change to fresh defaults, so a row names only
// what differs.
TerminalModes changed(Change change) {
    TerminalModes modes;
    if (change != nullptr) change(modes);
    return modes;
}

// A terminal sees only the entries below a stack's depth; those above are left over by pops.
TerminalModes observable(TerminalModes modes) {
    // The argument is a copy, so clearing entries through these pointers leaves the tracker's own
    // state as it was.
    for (TerminalModes::KeyboardStack* stack : {&modes.mainKeyboard, &modes.alternateKeyboard}) {
        std::fill(stack->entries.begin() + stack->depth, stack->entries.end(), std::uint8_t{0});
    }
    return modes;
}

// Output as gtest prints strings, escaped: raw, it would act on the terminal showing the results.
std::string shown(std::string_view output) { return ::testing::PrintToString(std::string(output)); }

// Gives a new tracker the whole output in a single call; the tests on splitting use this as their
// reference.
ModeTracker fed(std::string_view output) {
    ModeTracker tracker;
    tracker.feed(asBytes(output));
    return tracker;
}

// Writes at the depth and then raises it. Nothing is evicted here, so an expected stack must be
// built with at most 16 pushes.
void push(TerminalModes::KeyboardStack& stack, std::uint8_t flags) { stack.entries[stack.depth++] = flags; }

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Numbers the pushes 1 to 17, one more than a stack holds, so the entries that remain tell which
// one was dropped.
std::string seventeenPushes() {
    std::string out;
    for (int flags = 1; flags <= 17; ++flags) out += "\x1b[>" + std::to_string(flags) + "u";
    return out;
}

// The expected state is given as a function without captures, which converts to the plain pointer
// type Change.
struct ModeCase {
    const char* name;
    std::string output;
    Change expected;  // applied to the defaults; nullptr for no change
};

// Every row is a complete piece of output: the tracker ends between sequences.
const std::vector<ModeCase>& modeCases() {
    // Built on the first call and then shared by both tests that walk the table. Literals such as
    // "\x1b" "c" are split because c is a hex digit and would otherwise be read as part of the
    // escape.
    static const std::vector<ModeCase> cases = {
        // Alternate screen.
        {"47 on", "\x1b[?47h", [](TerminalModes& m) { m.alternateScreen = 47; }},
        {"1047 on", "\x1b[?1047h", [](TerminalModes& m) { m.alternateScreen = 1047; }},
        {"1049 on", "\x1b[?1049h", [](TerminalModes& m) { m.alternateScreen = 1049; }},
        {"1049 on and off", "\x1b[?1049h\x1b[?1049l", nullptr},
        {"second switch keeps the first mode", "\x1b[?47h\x1b[?1049h", [](TerminalModes& m) { m.alternateScreen = 47; }},
        {"any of them leaves", "\x1b[?1049h\x1b[?47l", nullptr},
        // Input and cursor modes.
        {"cursor keys", "\x1b[?1h", [](TerminalModes& m) { m.cursorKeysApplication = true; }},
        {"cursor keys off", "\x1b[?1h\x1b[?1l", nullptr},
        {"keypad ESC =", "\x1b=", [](TerminalModes& m) { m.keypadApplication = true; }},
        {"keypad ESC >", "\x1b=\x1b>", nullptr},
        {"keypad DECNKM", "\x1b[?66h", [](TerminalModes& m) { m.keypadApplication = true; }},
        {"cursor hidden", "\x1b[?25l", [](TerminalModes& m) { m.cursorVisible = false; }},
        {"cursor shown", "\x1b[?25l\x1b[?25h", nullptr},
        {"origin", "\x1b[?6h", [](TerminalModes& m) { m.originMode = true; }},
        {"no autowrap", "\x1b[?7l", [](TerminalModes& m) { m.autoWrap = false; }},
        {"autowrap back", "\x1b[?7l\x1b[?7h", nullptr},
        {"bracketed paste", "\x1b[?2004h", [](TerminalModes& m) { m.bracketedPaste = true; }},
        {"focus events", "\x1b[?1004h", [](TerminalModes& m) { m.focusEvents = true; }},
        {"synchronized output", "\x1b[?2026h", [](TerminalModes& m) { m.synchronizedOutput = true; }},
        {"synchronized output ends", "\x1b[?2026h\x1b[?2026l", nullptr},
        {"cursor style", "\x1b[5 q", [](TerminalModes& m) { m.cursorStyle = 5; }},
        {"cursor style default, no parameter", "\x1b[5 q\x1b[ q", nullptr},
        {"cursor style default, 0", "\x1b[2 q\x1b[0 q", nullptr},
        {"cursor style clamped", "\x1b[300 q", [](TerminalModes& m) { m.cursorStyle = 255; }},
        // Mouse.
        {"mouse 9", "\x1b[?9h", [](TerminalModes& m) { m.mouseTracking = 9; }},
        {"mouse 1000", "\x1b[?1000h", [](TerminalModes& m) { m.mouseTracking = 1000; }},
        {"mouse 1002", "\x1b[?1002h", [](TerminalModes& m) { m.mouseTracking = 1002; }},
        {"mouse 1003", "\x1b[?1003h", [](TerminalModes& m) { m.mouseTracking = 1003; }},
        {"the last tracking mode wins", "\x1b[?1000h\x1b[?1003h", [](TerminalModes& m) { m.mouseTracking = 1003; }},
        {"any tracking off ends tracking", "\x1b[?1003h\x1b[?1000l", nullptr},
        {"encoding 1005", "\x1b[?1005h", [](TerminalModes& m) { m.mouseEncoding = 1005; }},
        {"encoding 1006", "\x1b[?1006h", [](TerminalModes& m) { m.mouseEncoding = 1006; }},
        {"encoding 1015", "\x1b[?1015h", [](TerminalModes& m) { m.mouseEncoding = 1015; }},
        {"encoding 1016", "\x1b[?1016h", [](TerminalModes& m) { m.mouseEncoding = 1016; }},
        {"the last encoding wins", "\x1b[?1006h\x1b[?1015h", [](TerminalModes& m) { m.mouseEncoding = 1015; }},
        {"another encoding off keeps it", "\x1b[?1006h\x1b[?1015l", [](TerminalModes& m) { m.mouseEncoding = 1006; }},
        {"encoding off", "\x1b[?1006h\x1b[?1006l", nullptr},
        // Several parameters in one sequence.
        {"two modes on", "\x1b[?1049;1006h",
         [](TerminalModes& m) {
             // One final h applies to both parameters, and the two modes are kept in separate
             // fields.
             m.alternateScreen = 1049;
             m.mouseEncoding = 1006;
         }},
        {"some off again", "\x1b[?1002;1006;2004h\x1b[?2004;1002l", [](TerminalModes& m) { m.mouseEncoding = 1006; }},
        {"sixteen parameters", "\x1b[?" + repeated("1;", 15) + "2004h",
         [](TerminalModes& m) {
             // Fifteen times 1 and then 2004 make sixteen parameters, and the last still counts.
             // With one more, as in the next row, the whole sequence is dropped, including the
             // parameters that would have fitted.
             m.cursorKeysApplication = true;
             m.bracketedPaste = true;
         }},
        {"seventeen parameters: ignored", "\x1b[?" + repeated("1;", 16) + "2004h", nullptr},
        {"control character inside", "\x1b[?20\n04h", [](TerminalModes& m) { m.bracketedPaste = true; }},
        // modifyOtherKeys.
        {"modifyOtherKeys 2", "\x1b[>4;2m", [](TerminalModes& m) { m.modifyOtherKeys = 2; }},
        {"modifyOtherKeys 1", "\x1b[>4;1m", [](TerminalModes& m) { m.modifyOtherKeys = 1; }},
        {"modifyOtherKeys reset by CSI > 4 m", "\x1b[>4;2m\x1b[>4m", nullptr},
        {"modifyOtherKeys reset by CSI > m", "\x1b[>4;2m\x1b[>m", nullptr},
        {"modifyOtherKeys disabled by CSI > 4 n", "\x1b[>4;2m\x1b[>4n", nullptr},
        {"other key resources", "\x1b[>4;2m\x1b[>1;0m\x1b[>2;1m", [](TerminalModes& m) { m.modifyOtherKeys = 2; }},
        // The kitty keyboard protocol.
        {"push", "\x1b[>1u", [](TerminalModes& m) { push(m.mainKeyboard, 1); }},
        {"push without flags", "\x1b[>u", [](TerminalModes& m) { push(m.mainKeyboard, 0); }},
        {"push twice",
         "\x1b[>1u\x1b[>3u",
         [](TerminalModes& m) {
             // Order matters: the first push lies at the bottom, and the last one holds the flags
             // in force.
             push(m.mainKeyboard, 1);
             push(m.mainKeyboard, 3);
         }},
        {"pop one", "\x1b[>1u\x1b[>3u\x1b[<u", [](TerminalModes& m) { push(m.mainKeyboard, 1); }},
        {"pop two", "\x1b[>1u\x1b[>3u\x1b[>7u\x1b[<2u", [](TerminalModes& m) { push(m.mainKeyboard, 1); }},
        {"pop everything", "\x1b[>1u\x1b[>3u\x1b[<2u", nullptr},
        {"pop past empty", "\x1b[>1u\x1b[<5u", nullptr},
        {"pop on empty clears the flags", "\x1b[=5u\x1b[<u", nullptr},
        {"emptying clears what was set before pushing", "\x1b[=5u\x1b[>1u\x1b[<u", nullptr},
        {"set with nothing pushed", "\x1b[=5u", [](TerminalModes& m) { m.mainKeyboard.base = 5; }},
        {"set, explicit mode 1", "\x1b[=7u\x1b[=5;1u", [](TerminalModes& m) { m.mainKeyboard.base = 5; }},
        {"set adds", "\x1b[=5u\x1b[=2;2u", [](TerminalModes& m) { m.mainKeyboard.base = 7; }},
        {"set removes", "\x1b[=7u\x1b[=2;3u", [](TerminalModes& m) { m.mainKeyboard.base = 5; }},
        {"set changes the top entry",
         "\x1b[=1u\x1b[>1u\x1b[=4;2u",
         [](TerminalModes& m) {
             // With an entry pushed, setting flags changes that entry and not the base. Mode 2
             // adds, so the top becomes 1 | 4 = 5 while the base stays 1.
             m.mainKeyboard.base = 1;
             push(m.mainKeyboard, 5);
         }},
        {"flags above 255 keep their low byte", "\x1b[>300u", [](TerminalModes& m) { push(m.mainKeyboard, 44); }},
        {"overflow evicts the oldest", seventeenPushes(),
         [](TerminalModes& m) {
             // Flags 1, the oldest entry, is gone, and 2 to 17 fill the sixteen places in order.
             for (std::uint8_t flags = 2; flags <= 17; ++flags) push(m.mainKeyboard, flags);
         }},
        {"query changes nothing", "\x1b[?u", nullptr},
        {"alternate screen has its own stack",
         "\x1b[>1u\x1b[?1049h\x1b[>3u",
         [](TerminalModes& m) {
             // The screen shown decides which stack is meant: 1 was pushed before the switch and
             // lands on the main stack, 3 after it and lands on the alternate one.
             m.alternateScreen = 1049;
             push(m.mainKeyboard, 1);
             push(m.alternateKeyboard, 3);
         }},
        {"pops on the alternate screen leave the main stack",
         "\x1b[>1u\x1b[?1049h\x1b[=2u\x1b[<4u",
         [](TerminalModes& m) {
             // The set gives the alternate stack a base of 2, and popping with nothing pushed
             // clears it again. The four pops must not reach through to the main stack's entry.
             m.alternateScreen = 1049;
             push(m.mainKeyboard, 1);
         }},
        {"the alternate stack stays after leaving that screen",
         "\x1b[?1049h\x1b[>3u\x1b[?1049l\x1b[>1u",
         [](TerminalModes& m) {
             // After the return to the main screen the push goes to the main stack, and the 3
             // waits for the next visit to the alternate screen.
             push(m.mainKeyboard, 1);
             push(m.alternateKeyboard, 3);
         }},
        // Resets.
        {"full reset", "\x1b[?1049h\x1b[>1u\x1b[?2004h\x1b[>4;2m\x1b[?25l\x1b[3 q\x1b" "c", nullptr},
        {"full reset clears both stacks", "\x1b[=3u\x1b[>1u\x1b[?47h\x1b[>2u\x1b" "c", nullptr},
        {"soft reset",
         "\x1b[?25l\x1b[?6h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1049h\x1b[?1000h\x1b[4 q\x1b[!p",
         [](TerminalModes& m) {
             // A soft reset restores the cursor's visibility, origin mode, cursor keys and keypad.
             // These four settings outlive it, which a full reset would clear as well.
             m.bracketedPaste = true;
             m.alternateScreen = 1049;
             m.mouseTracking = 1000;
             m.cursorStyle = 4;
         }},
        {"a mode request is not a soft reset", "\x1b[?25l\x1b[2$p", [](TerminalModes& m) { m.cursorVisible = false; }},
        // Bytes that look like mode changes but are not.
        {"in an OSC title ended by BEL", "\x1b]0;[?1049h \x9b?25l\x07", nullptr},
        {"in an OSC title ended by ST", "\x1b]2;[?2004h=\x1b\\", nullptr},
        {"after an OSC title", "\x1b]0;[?1049h\x07[?2004h", nullptr},
        {"a sequence after an OSC title ended by BEL", "\x1b]0;title\x07\x1b[?2004h",
         [](TerminalModes& m) { m.bracketedPaste = true; }},
        {"an ESC ends an OSC and starts a sequence", "\x1b]0;title\x1b[?2004h",
         [](TerminalModes& m) { m.bracketedPaste = true; }},
        {"in a DCS string", "\x1bP+q[?1049h\x07=\x1b\\", nullptr},
        {"in an APC string", "\x1b_Ga=T;[?25l\x07\x1b\\", nullptr},
        {"in a PM string", "\x1b^[?25l\x1b\\", nullptr},
        {"in a SOS string", "\x1bX[?25l\x1b\\", nullptr},
        {"CSI cancelled by CAN", "\x1b[?1049\x18h", nullptr},
        {"CSI cancelled by SUB", "\x1b[?25\x1al", nullptr},
        {"OSC cancelled by CAN", "\x1b]0;x\x18[?2004h", nullptr},
        {"CSI cut short by ESC", "\x1b[?10\x1b[?25l", [](TerminalModes& m) { m.cursorVisible = false; }},
        {"CSI with an intermediate (DECRQM)", "\x1b[?2004$p\x1b[?25$h", nullptr},
        {"CSI with an intermediate before the parameters", "\x1b[ 2004h", nullptr},
        {"DECSCA is not DECSCUSR", "\x1b[1\"q", nullptr},
        {"ANSI modes are not private modes", "\x1b[25l\x1b[4h", nullptr},
        {"other private markers", "\x1b[>25l\x1b[=1049h", nullptr},
        {"marker after parameters", "\x1b[?10?49h", nullptr},
        {"a parameter too large does not wrap", "\x1b[?66585h\x1b[?99999h", nullptr},
        {"escape with an intermediate", "\x1b(0\x1b#8\x1b =", nullptr},
        {"8-bit CSI", "\x9b?1049h", nullptr},
    };
    return cases;
}

TEST(ModeTracker, FollowsModeChanges) {
    // Rows with nullptr expect the plain defaults, so a sequence wrongly obeyed shows up as a
    // difference. For example, 66585 is 65536 + 1049: a parameter that wrapped at 16 bits would
    // switch the screen.
    for (const ModeCase& c : modeCases()) {
        ModeTracker tracker = fed(c.output);
        // Only the tracked side needs observable, since the expected stacks are built by pushes
        // alone and hold nothing above their depth.
        EXPECT_EQ(observable(tracker.modes()), changed(c.expected)) << c.name;
        EXPECT_TRUE(tracker.atSequenceBoundary()) << c.name;
    }
}

TEST(ModeTracker, KnowsWhenASequenceIsOpen) {
    // After the ESC that follows a title, the next byte still decides whether it completes ST or
    // begins another sequence, so the tracker is not at a boundary yet.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"text", true},
        {"\x1b", false},
        {"\x1b[?1049", false},
        {"\x1b[?1049;", false},
        {"\x1b(", false},
        {"\x1b]0;title", false},
        {"\x1b]0;title\x1b", false},
        {"\x1b]0;title\x1b\\", true},
        {"\x1bP+q\x07", false},  // BEL ends an OSC only
        {"\x1b[?10?49", false},
        {"\x1b[?1049h", true},
    };
    for (const auto& [output, boundary] : cases) EXPECT_EQ(fed(output).atSequenceBoundary(), boundary) << shown(output);
}

TEST(ModeTracker, KnowsWhetherTheCursorIsAtALineStartPerScreen) {
    // False also covers "not known": ESC 7 only saves the cursor, yet the answer after it is
    // false. The answer is kept per screen, so a newline printed on the alternate screen says
    // nothing about the main one, and "text\n" is still remembered as a line start after a visit
    // to the other screen.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"text", false},
        {"text\n", true},
        {"text\r\n", true},
        {"text\r", true},
        {"text\n\x1b[?25l\x1b[1m\x1b]0;title\x07", true},  // mode changes, colours and titles
        {"text\n\x1b[5A", false},                          // cursor movement
        {"text\n\x1b" "7", false},
        {"text\x1b" "E", true},
        {"text\x1b" "c", true},
        {"\x1b[?1049h", false},  // a fresh alternate screen: unknown
        {"\x1b[?1049hmenu\n", true},
        {"text\x1b[?1049h\n\x1b[?1049l", false},
        {"text\n\x1b[?1049hmenu\x1b[?1049l", true},
        {"\x1b[?1049hmenu\x1b[?1049l\x1b[?1049h", false},
        {"text\x1b[?1049hmenu\n", true},
    };
    for (const auto& [output, lineStart] : cases) EXPECT_EQ(fed(output).atLineStart(), lineStart) << shown(output);
}

struct Sequences {
    const char* name;
    const char* output;
    // Brings a terminal with default modes to the tracked state.
    const char* enter;
    // Takes a terminal in the tracked state back to the defaults.
    const char* leave;
};

TEST(ModeTracker, WritesEnterAndLeaveSequences) {
    // Order matters in the last row: the main stack is filled before the switch to 1049 and the
    // alternate one after it, and leaving pops the alternate stack, switches back and then pops
    // the main one. Where flags were set and then pushed twice, the two pops are enough, because
    // emptying a stack also clears its base.
    const Sequences cases[] = {
        {"defaults", "text", "", ""},
        {"synchronized output is only ended", "\x1b[?2026h", "", "\x1b[?2026l"},
        {"kitty flags set without a push", "\x1b[=3u", "\x1b[=3;1u", "\x1b[=0;1u"},
        {"kitty flags set and pushed", "\x1b[=3u\x1b[>1u\x1b[>9u", "\x1b[=3;1u\x1b[>1u\x1b[>9u", "\x1b[<2u"},
        {"everything",
         "\x1b[>1u\x1b[?1049h\x1b[>5u\x1b[?1h\x1b=\x1b[?6h\x1b[?7l\x1b[?1004h\x1b[?2004h\x1b[?1002h\x1b[?1006h"
         "\x1b[>4;2m\x1b[5 q\x1b[?25l\x1b[?2026h",
         "\x1b[>1u\x1b[?1049h\x1b[>5u\x1b[?1h\x1b=\x1b[?6h\x1b[?7l\x1b[?1004h\x1b[?2004h\x1b[?1002h\x1b[?1006h"
         "\x1b[>4;2m\x1b[5 q\x1b[?25l",
         "\x1b[?2026l\x1b[<1u\x1b[?1049l\x1b[<1u\x1b[>4m\x1b[?1002l\x1b[?1006l\x1b[?1004l\x1b[?2004l\x1b[?1l"
         "\x1b>\x1b[?6l\x1b[?7h\x1b[0 q\x1b[?25h"},
    };
    for (const Sequences& c : cases) {
        ModeTracker tracker = fed(c.output);
        // The exact text is compared, so a changed order or a needless sequence fails here even if
        // the resulting modes are the same.
        EXPECT_EQ(tracker.enterSequence().text(), c.enter) << c.name;
        EXPECT_EQ(tracker.leaveSequence().text(), c.leave) << c.name;
    }
}

// A realistic stretch of output: a shell, a full-screen program with its modes, titles,
// hyperlinks, device strings, UTF-8 text, and a title still open at the end.
std::string realisticStream() {
    std::string s;
    s += "$ vim notes.txt\r\n";
    s += "\x1b]0;vim notes.txt\x07\x1b]7;file://host/home/u/my%20notes\x1b\\";
    // The push follows the switch to 1049, so it lands on the alternate stack.
    s += "\x1b[?1049h\x1b[>1u\x1b[?1h\x1b=\x1b[?2004h\x1b[?1006;1002h\x1b[22;0;0t";
    s += "\x1b[H\x1b[2J\x1b[1;1H\x1b[38;5;214mCafé ☕ naïve — 日本語\x1b[m\r\n";
    s += "\x1bP+q436f\x1b\\";
    s += "\x1b[?2026h\x1b[2 q\x1b[?25l~\r\n~\x1b[?25h\x1b[?2026l";
    s += "\x1b]8;;https://example.com/\x1b\\link\x1b]8;;\x1b\\";
    // Works on the entry pushed above: it becomes 5, a 3 is pushed over it and popped, and adding
    // 1 to 5 leaves 5.
    s += "\x1b[>4;2m\x1b[=5;1u\x1b[>3u\x1b[<u\x1b[=1;2u";
    // The screen is left before the pop, so the pop meets the empty main stack and the alternate
    // stack keeps its 5.
    s += "\x1b[?1049;1002;1006l\x1b[<u\x1b>\x1b[?1l\x1b[?2004l\x1b[>4m\x1b[0 q$ ";
    s += "\x1b(B\x1b)0\x0e\x0f\x1b[?7l\x1b[?6h\x1b[6n\x1b[?1004h\x1b[?9h\x1b[?1000h\x1b[?1005h\x1b[?1015h";
    // CAN breaks off the switch to 1049 before its final byte, so the h after it is plain text.
    s += "\x1b]52;c;aGVsbG8=\x07\x1b[?1049\x18h\x1b_Gf=100;AAAA\x1b\\\x1b[?2004$p";
    // Returns to the alternate stack with 5 still on it, adds 7 and 1, and tries to remove flag 2
    // from the top entry, which does not have it.
    s += "\x1b[?47h\x1b[>7u\x1b[>1u\x1b[=2;3u\x1b[?47l\x1b" "7\x1b" "8\x1b[!p\x1b[?1;25l\x1b[>u\x1b[?16;1016h";
    // Ends on the alternate screen, inside a title and two bytes into a three-byte character, so
    // the unfinished title must not replace the one set at the start.
    s += "\xf0\x9f\x98\x80 done\n\x1b[?1047h\x1b[>4;1m\x1b[3 q\x1b]2;still open \xe2\x82";
    return s;
}

// Compares the modes whole, leftover stack entries included: the same bytes must leave the same
// state however they arrive.
void expectSameState(const ModeTracker& actual, const ModeTracker& expected, const std::string& where) {
    EXPECT_EQ(actual.modes(), expected.modes()) << where;
    EXPECT_EQ(actual.atSequenceBoundary(), expected.atSequenceBoundary()) << where;
    EXPECT_EQ(actual.atLineStart(), expected.atLineStart()) << where;
    EXPECT_EQ(actual.title(), expected.title()) << where;
    EXPECT_EQ(actual.directoryUrl(), expected.directoryUrl()) << where;
}

// The title and directory a program set last, carried out as a terminal carries them out.
TEST(ModeTracker, KeepsTheTitleAndDirectorySetLast) {
    struct Case {
        std::string output;
        std::optional<std::string> title;
        std::optional<std::string> directoryUrl;
    };
    // Longer than the tracker keeps for one string. Such a title is dropped as a whole, and the
    // one before it stays, with no shortened version in its place.
    const std::string tooLong(5000, 'x');
    // OSC 0 and OSC 2 both set the title, and the later one wins. OSC 1 and 22 do not, nor does a
    // DCS string that happens to begin with "2;".
    const Case cases[] = {
        {"plain", std::nullopt, std::nullopt},
        {"\x1b]0;one\x07\x1b]2;two\x1b\\", "two", std::nullopt},
        {"\x1b]2;\x07", "", std::nullopt},                          // an empty title is a title
        {"\x1b]2;ended by ESC\x1b[1m", "ended by ESC", std::nullopt},  // carried out all the same
        {"\x1b]2;kept\x07\x1b]2;abandoned\x18", "kept", std::nullopt},
        {"\x1b]2;kept\x07\x1b]2;" + tooLong + "\x07", "kept", std::nullopt},
        {"\x1b]2;still open", std::nullopt, std::nullopt},
        {"\x1b]1;icon only\x07\x1b]22;x\x07", std::nullopt, std::nullopt},
        {"\x1b]7;file://h/a\x07\033c", std::nullopt, "file://h/a"},  // a reset keeps them
        {"\x1bP2;x\x1b\\\x1b]7;file://h/b\x1b\\", std::nullopt, "file://h/b"},
    };
    for (const Case& c : cases) {
        ModeTracker tracker = fed(c.output);
        EXPECT_EQ(tracker.title(), c.title) << testing::PrintToString(c.output);
        EXPECT_EQ(tracker.directoryUrl(), c.directoryUrl) << testing::PrintToString(c.output);
    }
    // %20 becomes a space, while the %2 at the end lacks a digit and is kept as written. The host
    // is dropped.
    EXPECT_EQ(pathOfFileUrl("file://host/home/u/my%20notes%2"), "/home/u/my notes%2");
    EXPECT_EQ(pathOfFileUrl("file:///tmp"), "/tmp");
    // Only the file scheme yields a path.
    EXPECT_EQ(pathOfFileUrl("kitty-shell-cwd://host/tmp"), std::nullopt);
}

// The queries that the modes and the window size answer, and their answers; the rest (the
// cursor's position, a mode not followed, the tertiary attributes) get none.
TEST(ModeTracker, AnswersTheQueriesItKnowsTheAnswerTo) {
    ModeTracker tracker;
    // Has to come before the output that holds the queries, since a tracker keeps none until it is
    // asked to.
    tracker.collectQueries();
    // Sets up the state that the answers report: flags 5 come back as CSI ? 5 u, and modes 1049
    // and 2004 as 1, which means set. Mode 1000 is off and answers 2, and mode 7 answers 1 because
    // autowrap is on by default.
    tracker.feed(asBytes("\x1b[?1049h\x1b[>5u\x1b[?2004h"));
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[c", "\x1b[?1;2c"},          {"\x1b[0c", "\x1b[?1;2c"},
        {"\x1b[>c", "\x1b[>0;0;0c"},       {"\x1b[>0c", "\x1b[>0;0;0c"},
        {"\x1b[5n", "\x1b[0n"},            {"\x1b[18t", "\x1b[8;30;100t"},
        {"\x1b[?u", "\x1b[?5u"},           {"\x1b[?2004$p", "\x1b[?2004;1$y"},
        {"\x1b[?1049$p", "\x1b[?1049;1$y"}, {"\x1b[?1000$p", "\x1b[?1000;2$y"},
        {"\x1b[?7$p", "\x1b[?7;1$y"},      {"\x1b[?12$p", ""},
        {"\x1b[6n", ""},                   {"\x1b[=c", ""},
        {"\x1b[14t", ""},                  {"\x1b[4$p", ""},
    };
    for (const auto& [query, answer] : cases) {
        tracker.feed(asBytes(query));
        std::string answered;
        // Taking the queries also empties the list; otherwise the answers to earlier rows would be
        // repeated here. 30 and 100 are the rows and columns that the size query reports.
        for (const TerminalQuery& q : tracker.takeQueries()) answered += answerTo(q, tracker, 30, 100).text();
        EXPECT_EQ(answered, answer) << testing::PrintToString(query);
    }
    // A flood gets a bounded number of answers; a tracker not asked to collect keeps none.
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += "\x1b[c";
    tracker.feed(asBytes(flood));
    // Of the 1000 queries only 16 are kept, so output that is never collected cannot grow the list
    // without end.
    EXPECT_EQ(tracker.takeQueries().size(), 16u);
    ModeTracker quiet = fed(flood);
    EXPECT_TRUE(quiet.takeQueries().empty());
}

TEST(ModeTracker, SameStateHoweverTheOutputIsSplit) {
    const std::string stream = realisticStream();
    const Bytes bytes = asBytes(stream);
    const ModeTracker whole = fed(stream);
    ASSERT_NE(whole.modes(), TerminalModes{});  // the stream leaves modes set and a string open
    ASSERT_FALSE(whole.atSequenceBoundary());

    // Runs up to and including the full length, so the first or the second piece is empty at the
    // two ends.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        ModeTracker pieces;
        pieces.feed(bytes.first(split));
        pieces.feed(bytes.subspan(split));
        expectSameState(pieces, whole, "split at " + std::to_string(split));
    }
    // Byte by byte, checked against every prefix fed in one call.
    ModeTracker byByte;
    // Comparing after each byte catches a wrong state in the middle that later output would hide,
    // such as a mode set too early and then reset.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        byByte.feed(bytes.subspan(i, 1));
        ModeTracker prefix;
        prefix.feed(bytes.first(i + 1));
        expectSameState(byByte, prefix, "after byte " + std::to_string(i));
    }
}

// enterSequence cannot set the alternate screen's keyboard stack without showing that
// screen, and leaveSequence does not clear it: while the main screen is shown, that stack
// is carried over as it is.
void checkEnterAndLeave(const ModeTracker& tracker, const std::string& where) {
    TerminalModes modes = observable(tracker.modes());
    const bool onMainScreen = modes.alternateScreen == 0;

    TerminalModes expectedAfterEnter = modes;
    // The enter sequence never starts synchronized output, as a terminal may hold back its drawing
    // while that is on.
    expectedAfterEnter.synchronizedOutput = false;
    if (onMainScreen) expectedAfterEnter.alternateKeyboard = {};
    ModeTracker entered;
    // A new tracker plays the part of a terminal with default modes that receives the sequence.
    entered.feed(tracker.enterSequence().bytes());
    EXPECT_EQ(observable(entered.modes()), expectedAfterEnter) << where;
    EXPECT_TRUE(entered.atSequenceBoundary()) << where;
    // The enter sequence carries the title and the directory as well as the modes.
    EXPECT_EQ(entered.title(), tracker.title()) << where;
    EXPECT_EQ(entered.directoryUrl(), tracker.directoryUrl()) << where;

    // Begins as plain defaults: after leaving, only the hidden alternate stack may differ from
    // them.
    TerminalModes expectedAfterLeave;
    if (onMainScreen) expectedAfterLeave.alternateKeyboard = modes.alternateKeyboard;
    // Goes on from a copy of the tracker, so the leave sequence may arrive in the middle of an
    // open one, as it would at a real terminal.
    ModeTracker left = tracker;
    left.feed(tracker.leaveSequence().bytes());
    EXPECT_EQ(observable(left.modes()), expectedAfterLeave) << where;
    // An open sequence is ended by the first ESC written.
    EXPECT_TRUE(left.atSequenceBoundary() || tracker.leaveSequence().empty()) << where;
}

TEST(ModeTracker, EnterSequenceRecreatesAndLeaveSequenceUndoesTheModes) {
    for (const ModeCase& c : modeCases()) checkEnterAndLeave(fed(c.output), c.name);
    // Every state the realistic stream passes through, sequences left open included.
    const std::string stream = realisticStream();
    ModeTracker tracker;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // The one tracker moves along the stream; the check takes it as const and feeds only its
        // own trackers, so it does not disturb the next step.
        tracker.feed(asBytes(stream).subspan(i, 1));
        checkEnterAndLeave(tracker, "stream byte " + std::to_string(i));
    }
}

}  // namespace
}  // namespace corvel
