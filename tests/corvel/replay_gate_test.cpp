#include "corvel/replay_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "attach_fakes.h"
#include "protocol/frame.h"

namespace corvel::tool {
namespace {


// What one connection's session says to the gate, in order.
struct Output {
    std::string bytes;
};
struct ReplayEnd {};
struct Modes {
    std::uint32_t skip;
    std::string sequences;
};
struct ReplayOffset {
    std::uint64_t end;
};
struct Welcome {
    std::vector<std::string> granted;
};
using Said = std::variant<Output, ReplayEnd, Modes, ReplayOffset, Welcome>;

ByteBuffer bufferOf(const std::string& text) {
    ByteBuffer buffer;
    buffer.append(asBytes(text));
    return buffer;
}

void pass(ReplayGate& gate, const Said& said) {
    if (const auto* output = std::get_if<Output>(&said)) {
        ByteBuffer payload = bufferOf(output->bytes);
        gate.takeOutput(payload);
    } else if (std::holds_alternative<ReplayEnd>(said)) {
        gate.takeReplayEnd();
    } else if (const auto* modes = std::get_if<Modes>(&said)) {
        gate.takeModes(modesPayload(modes->skip, asBytes(modes->sequences)));
    } else if (const auto* offset = std::get_if<ReplayOffset>(&said)) {
        gate.takeReplayOffset(replayOffsetPayload(offset->end).bytes());
    } else if (const auto* welcome = std::get_if<Welcome>(&said)) {
        gate.granted(welcome->granted);
    }
}

// A gate on a fake terminal.
struct GateOnFakes : testing::ScreenOnFakes {
    explicit GateOnFakes(ReplayGate::Asked asked, std::optional<std::uint64_t> seenBefore = std::nullopt,
                         std::optional<WindowSize> window = WindowSize{24, 80})
        : gate(screen, console, shown, asked, seenBefore) {
        console.window = window;
    }

    std::optional<StreamPosition> shown;
    ReplayGate gate;
};

const std::vector<std::string> allGranted{"modes", "offsets", "errors"};
constexpr ReplayGate::Asked modesOnly{.modes = true};
constexpr ReplayGate::Asked modesAndOffsets{.modes = true, .offsets = true};

// Six lines of replay, 46 bytes, that end at offset 1000 of the session's output.
const std::string sixLines = "line 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\nline 6";
constexpr std::uint64_t sixLinesEnd = 1000;
constexpr std::uint64_t sixLinesStart = sixLinesEnd - 46;

TEST(ReplayGate, ShowsHoldsAndCutsTheReplayAsTheAnswersSay) {
    struct Case {
        const char* what;
        ReplayGate::Asked asked;
        std::optional<std::uint64_t> seenBefore;
        std::optional<WindowSize> window;
        std::vector<Said> said;
        std::string shown;
        bool stillAwaiting;
    };
    const Case cases[] = {
        {"nothing asked: the replay goes as it comes, without its queries, then the live output",
         {}, std::nullopt, WindowSize{24, 80},
         {Output{"ab\x1b[6nc"}, ReplayEnd{}, Output{"live\x1b[6n"}}, "abclive\x1b[6n", false},
        {"modes asked: nothing is shown before the answer",
         modesOnly, std::nullopt, WindowSize{24, 80},
         {Output{"replay"}, ReplayEnd{}, Output{"live"}}, "", true},
        {"the answer's sequences, then the replay from its clean point, then the live output",
         modesOnly, std::nullopt, WindowSize{24, 80},
         {Output{"\x9d" "cut"}, ReplayEnd{}, Output{"live"}, Modes{1, "\x1b[?25l"}}, "\x1b[?25l" "cutlive", false},
        {"a welcome without modes lets the held replay go as it came",
         modesOnly, std::nullopt, WindowSize{24, 80},
         {Output{"replay\x1b[6n"}, Welcome{{"notices"}}}, "replay", false},
        {"a welcome with modes keeps holding",
         modesOnly, std::nullopt, WindowSize{24, 80},
         {Output{"replay"}, Welcome{allGranted}}, "", true},
        {"seen before, with offsets: the replay starts at the line the window left off in",
         modesAndOffsets, sixLinesStart + 27, std::nullopt,
         {Output{sixLines}, ReplayEnd{}, ReplayOffset{sixLinesEnd}, Modes{0, ""}}, "line 4\r\nline 5\r\nline 6", false},
        {"seen before: a modes answer that comes first waits for the offset",
         modesAndOffsets, sixLinesStart + 27, std::nullopt,
         {Output{sixLines}, ReplayEnd{}, Modes{0, ""}}, "", true},
        {"seen before, in a window of two rows: from its last screenful, over rows erased first",
         modesAndOffsets, sixLinesStart + 42, WindowSize{2, 80},
         {Output{sixLines}, ReplayEnd{}, ReplayOffset{sixLinesEnd}, Modes{0, ""}},
         "\x1b[2H\x1b[2K\x1b[1H\x1b[2K\x1b[H" "line 5\r\nline 6", false},
        {"seen before, but not in this replay: shown whole",
         modesAndOffsets, sixLinesEnd + 10, WindowSize{24, 80},
         {Output{sixLines}, ReplayEnd{}, ReplayOffset{sixLinesEnd}, Modes{0, ""}}, sixLines, false},
        {"seen before, on the alternate screen: shown whole",
         modesAndOffsets, sixLinesStart + 27, WindowSize{24, 80},
         {Output{sixLines}, ReplayEnd{}, ReplayOffset{sixLinesEnd}, Modes{0, "\x1b[?1049h"}},
         "\x1b[?1049h" + sixLines, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GateOnFakes fakes(c.asked, c.seenBefore, c.window);
        for (const Said& said : c.said) pass(fakes.gate, said);
        EXPECT_EQ(fakes.onScreen(), c.shown);
        EXPECT_EQ(fakes.gate.awaitingAnswers(), c.stillAwaiting);
    }
}

TEST(ReplayGate, OutputEndCountsTheLiveBytesAfterTheReplaysEnd) {
    GateOnFakes fakes(modesAndOffsets);
    EXPECT_EQ(fakes.gate.outputEnd(), std::nullopt);
    for (const Said& said : std::vector<Said>{Output{"replay"}, ReplayEnd{}, ReplayOffset{500}, Output{"live"}}) {
        pass(fakes.gate, said);
    }
    EXPECT_EQ(fakes.gate.outputEnd(), 504u);
}

// A proxy's stream position counts every byte received, but the screen's only once shown: a
// next connection resumes after what was shown.
TEST(ReplayGate, TheShownPositionMovesOnlyWithWhatReachedTheScreen) {
    GateOnFakes fakes(modesOnly);
    fakes.gate.startsAt({"session-a", 100});
    pass(fakes.gate, Output{"held"});
    pass(fakes.gate, ReplayEnd{});
    EXPECT_FALSE(fakes.shown.has_value());
    pass(fakes.gate, Modes{0, ""});
    ASSERT_TRUE(fakes.shown.has_value());
    EXPECT_EQ(fakes.shown->session, "session-a");
    EXPECT_EQ(fakes.shown->offset, 104u);
    pass(fakes.gate, Output{"live"});
    EXPECT_EQ(fakes.shown->offset, 108u);
}

TEST(ReplayGate, SkippedOutputLeavesWhatWasShownForTheModesWhereTheOutputGoesOn) {
    GateOnFakes fakes(modesOnly);
    fakes.gate.startsAt({"session-a", 0});
    pass(fakes.gate, Output{"\x1b[?25l" "held"});
    fakes.gate.takeSkipped(SkippedOutput{.outputBytes = 5000, .errorBytes = 0, .sequences = asBytes("\x1b[1m")});
    // The held replay is shown as it came; the cursor it hid is shown again before the modes
    // in force after the gap.
    EXPECT_EQ(fakes.onScreen(), "\x1b[?25l" "held" "\x1b[?25h\r\n" "\x1b[1m");
    pass(fakes.gate, ReplayEnd{});
    EXPECT_EQ(fakes.shown->offset, 5010u);
}

TEST(ReplayGate, StandardErrorKeptBeforeWeCameGoesBeforeTheLiveOne) {
    GateOnFakes fakes({.errors = true});
    fakes.gate.takeErrorOutput(asBytes("live "));
    EXPECT_EQ(fakes.console.errors, "");
    EXPECT_TRUE(fakes.gate.awaitingAnswers());
    fakes.gate.takeErrorHistory(asBytes("kept "));
    fakes.gate.takeErrorOutput(asBytes("later"));
    EXPECT_EQ(fakes.console.errors, "kept live later");
    EXPECT_FALSE(fakes.gate.awaitingAnswers());
}

}  // namespace
}  // namespace corvel::tool
