#include "corvel/terminal_query.h"

#include <gtest/gtest.h>

#include <string>

#include "attach_fakes.h"

namespace corvel::tool {
namespace {

using testing::text;
using std::chrono::milliseconds;

struct QueryOnFakes : testing::ScreenOnFakes {
    TerminalQuery query{console, clock, screen};
};

TEST(TerminalQuery, AsksOnceAndTakesTheAnswersOutOfTheKeys) {
    QueryOnFakes fakes;
    fakes.query.start();
    EXPECT_EQ(fakes.onScreen(), text(TerminalProbe::queries()));
    EXPECT_EQ(fakes.query.msLeft(), 3000);
    EXPECT_EQ(text(fakes.query.filter(asBytes("ls\x1b]11;rgb:0000/0000/0000\x07\x1b[?64;1c\r")).bytes()), "ls\r");
    TerminalQuery::Progress progress = fakes.query.check();
    EXPECT_TRUE(progress.reportChanged);
    EXPECT_FALSE(fakes.query.running());
    ASSERT_TRUE(fakes.query.report().has_value());
    EXPECT_NE(text(fakes.query.report()->bytes()).find("rgb:0000/0000/0000"), std::string::npos);
    fakes.query.start();  // a later connection is not asked again
    EXPECT_FALSE(fakes.query.running());
    EXPECT_EQ(fakes.onScreen(), "");
}

TEST(TerminalQuery, IsNotAskedOfAScreenThatIsNoTerminal) {
    QueryOnFakes fakes;
    fakes.console.terminal = false;
    fakes.query.start();
    EXPECT_FALSE(fakes.query.running());
    EXPECT_EQ(fakes.onScreen(), "");
}

// A terminal that answers after its time: what was held as a possible answer is typed, a
// whole late answer is still left out and said once, and after the time for late answers
// the probe ends.
TEST(TerminalQuery, PastItsTimeWhatWasHeldIsTypedAndLateAnswersAreSaidOnce) {
    QueryOnFakes fakes;
    fakes.query.start();
    EXPECT_EQ(text(fakes.query.filter(asBytes("a\x1b[>1")).bytes()), "a");
    fakes.clock.advance(milliseconds(2999));
    EXPECT_EQ(text(fakes.query.check().typed.bytes()), "");
    fakes.clock.advance(milliseconds(1));
    EXPECT_EQ(text(fakes.query.check().typed.bytes()), "\x1b[>1");
    EXPECT_EQ(fakes.query.msLeft(), 30000);
    EXPECT_EQ(text(fakes.query.filter(asBytes("\x1b[>41;0cx")).bytes()), "x");
    std::optional<std::string> note = fakes.query.takeLateAnswersNote();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note, "[this terminal answered corvel's query about itself after 3 s; the late answer was not typed]");
    EXPECT_EQ(text(fakes.query.filter(asBytes("\x1b]10;rgb:ffff/ffff/ffff\x07")).bytes()), "");
    EXPECT_EQ(fakes.query.takeLateAnswersNote(), std::nullopt);
    fakes.clock.advance(std::chrono::seconds(30));
    fakes.query.check();
    EXPECT_FALSE(fakes.query.running());
}

}  // namespace
}  // namespace corvel::tool
