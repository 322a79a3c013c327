#include "session/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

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

TEST(CommandLine, LaunchWordsTravelWhateverTheyLookLike) {
    const LaunchWords words{"/bin/prog", {"--pipe", "", "--run-shell", "x=y"}, {"A=--env", "B="}, {"k=--no-extensions"},
                            "--persist"};
    std::string bytes = encodeLaunchWords(words);
    std::optional<LaunchWords> decoded = decodeLaunchWords(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->executable, words.executable);
    EXPECT_EQ(decoded->arguments, words.arguments);
    EXPECT_EQ(decoded->environment, words.environment);
    EXPECT_EQ(decoded->labels, words.labels);
    EXPECT_EQ(decoded->reviveCommand, words.reviveCommand);
    EXPECT_TRUE(decodeLaunchWords(""));
    using namespace std::string_literals;
    for (const std::string& malformed : {"exec"s, "exec\0/x"s, "arg\0a\0env"s, "other\0x\0"s, "arg\0a\0tail"s}) {
        EXPECT_FALSE(decodeLaunchWords(malformed)) << testing::PrintToString(malformed);
    }
}

// With --settings-fd the words come from the descriptor alone: those on the command line,
// where any word may be another option's value, count for nothing.
TEST(CommandLine, HandedOverWordsReplaceTheCommandLinesWords) {
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe(pipe.data()), 0);
    std::string bytes = encodeLaunchWords({"/bin/handed", {"--pipe"}, {"E=handed"}, {"l=handed"}, std::nullopt});
    ASSERT_EQ(::write(pipe[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(pipe[1]);
    Words words{"d", "--exec", "/bin/given", "--arg", "a", "--env", "E=given", "--label", "l=given",
                "--settings-fd", std::to_string(pipe[0])};
    std::optional<LaunchWords> handed = launchWordsOf(words);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->executable, "/bin/handed");
    EXPECT_EQ(handed->arguments, Words{"--pipe"});
    EXPECT_EQ(handed->environment, Words{"E=handed"});
    EXPECT_EQ(handed->labels, Words{"l=handed"});
    EXPECT_EQ(::fcntl(pipe[0], F_GETFD), -1);  // read to its end and closed

    std::optional<LaunchWords> given = launchWordsOf({"d", "--exec", "/bin/given", "--arg", "a", "--env", "E=1"});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->executable, "/bin/given");
    EXPECT_EQ(given->arguments, Words{"a"});
    EXPECT_EQ(given->environment, Words{"E=1"});
    for (const char* descriptor : {"x", "-1", "", "999"}) {
        EXPECT_FALSE(launchWordsOf({"d", "--settings-fd", descriptor})) << descriptor;
    }
}

}  // namespace
}  // namespace corvel
