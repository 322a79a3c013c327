/*
 * Checks how the words of a command line are read: single options looked up by name, repeated ones
 * gathered in a scan, and the rules for labels, shell and dimensions. The lookup and the scan
 * differ on purpose in these cases: value finds --socket even where it is also the value of --id,
 * whereas scanEnvAndArgs steps over a word it has taken.
 */
#include "session/command_line.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLine, ValueTakesTheWordAfterTheFirstOccurrence) {
    struct Case {
        Words words;
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"d"}, "--id", std::nullopt},
        {{"d", "--id"}, "--id", std::nullopt},  // the last word has no value
        {{"d", "--id", "a", "--id", "b"}, "--id", "a"},  // first occurrence wins
        {{"d", "--id", "--socket", "/s"}, "--id", "--socket"},  // an option-like value is taken
        {{"d", "--id", "--socket", "/s"}, "--socket", "/s"},
        {{"d", "--id", ""}, "--id", ""},
        {{"d", "--exec", "--pipe"}, "--exec", "--pipe"},
        {{"d", "--run-shell"}, "--run-shell", std::nullopt},  // no child mode without a value
        {{"d", "--ID", "x"}, "--id", std::nullopt},  // exact comparison
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value(c.words, c.name), c.expected) << c.name << " in " << testing::PrintToString(c.words);
    }
    // The word counts although it follows --exec and could be read as its value.
    EXPECT_TRUE(hasWord({"d", "--exec", "--pipe"}, "--pipe"));
}

TEST(CommandLine, EnvAndArgScanStepsOverOnlyWhatItTakes) {
    struct Case {
        Words words;
        Words environment;
        Words execArguments;
        Words labels = {};
    };
    // The scan knows nothing of --dir, so in the fourth row it reads --env, the value of --dir, as
    // an option and takes --socket for it. In the third row --env takes --arg, and the word after
    // that belongs to no option.
    const Case cases[] = {
        {{"d"}, {}, {}},
        {{"d", "--env", "A=1", "--arg", "x", "--env", "B=2"}, {"A=1", "B=2"}, {"x"}},
        {{"d", "--env", "--arg", "word"}, {"--arg"}, {}},
        {{"d", "--dir", "--env", "--socket", "/s"}, {"--socket"}, {}},
        {{"d", "--env", "not-k-v", "--env"}, {"not-k-v"}, {}},  // a trailing --env is ignored
        {{"--env", "X", "--arg", "a"}, {}, {"a"}},  // position 0 is the executable
        {{"d", "--label", "app=x", "--arg", "--label", "--label", "k=--env"}, {}, {"--label"}, {"app=x", "k=--env"}},
    };
    for (const Case& c : cases) {
        EnvAndArgs scanned = scanEnvAndArgs(c.words);
        EXPECT_EQ(scanned.environment, c.environment) << testing::PrintToString(c.words);
        EXPECT_EQ(scanned.execArguments, c.execArguments) << testing::PrintToString(c.words);
        EXPECT_EQ(scanned.labels, c.labels) << testing::PrintToString(c.words);
    }
}

TEST(CommandLine, LabelsAreSortedByKeyAndTheLastForAKeyWins) {
    using Labels = std::vector<std::pair<std::string, std::string>>;
    // The key ends at the first equals sign, so app=term=x gives the value term=x, and a word
    // without one gets an empty value.
    EXPECT_EQ(parseLabels({"tab=2", "app=term=x", "bare", "tab=3"}),
              (Labels{{"app", "term=x"}, {"bare", ""}, {"tab", "3"}}));
    EXPECT_TRUE(parseLabels({}).empty());
}

TEST(CommandLine, ShellComesFromOptionThenVariableThenDefault) {
    EXPECT_EQ(chooseShell({"d", "--shell", "/bin/sh"}, "/bin/bash"), "/bin/sh");
    EXPECT_EQ(chooseShell({"d"}, "/bin/bash"), "/bin/bash");
    // Only a null pointer means that the variable is not set.
    EXPECT_EQ(chooseShell({"d"}, ""), "");  // set but empty still counts
    EXPECT_EQ(chooseShell({"d"}, nullptr), "/bin/zsh");
}

TEST(CommandLine, DimensionsFollowTheNumberRule) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> expected;
    };
    // One leading sign is allowed, but the result must lie in 0 to 65535, which is why -0 passes
    // and -1 does not. The twenty-digit number is too large even for 64 bits and must be refused,
    // not wrapped.
    const Case cases[] = {
        {"40", 40}, {"+40", 40}, {"0", 0}, {"-0", 0}, {"65535", 65535}, {"007", 7},
        {"65536", std::nullopt}, {"99999999999999999999", std::nullopt}, {" 40", std::nullopt},
        {"40x", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDimension(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace corvel
