// The corvel command line itself: mistakes, --version, help, and the bash completion.

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "corvel/corvel_runner.h"

namespace corvel::test {
namespace {

// Each test runs a program through the inherited run() and checks the exit status and the text of
// the two output streams in the Result. The mistake and completion tests are tables of input and
// expected text walked by one loop, which prints the case's words on failure. The completion test
// also fills sessions_ with files and has run() start bash instead of corvel, so the script finds
// session names to offer.
class CorvelUsage : public CorvelRunner {};

TEST_F(CorvelUsage, AMistypedCommandGetsASuggestionAndExitsTwo) {
    // The expected text stops before the closing help line, which the loop appends to each case.
    // 'frobnicate' resembles no command, so it gets no suggestion.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"atach", "main"}, "corvel: unknown command 'atach'\ncorvel: did you mean 'attach'?\n"},
        {{"lss"}, "corvel: unknown command 'lss'\ncorvel: did you mean 'ls'?\n"},
        {{"dettach", "x"}, "corvel: unknown command 'dettach'\ncorvel: did you mean 'detach'?\n"},
        {{"frobnicate"}, "corvel: unknown command 'frobnicate'\n"},
        {{"\x1b[2Jx"}, "corvel: unknown command '?[2Jx'\n"},  // no escape sequence reaches the terminal
    };
    for (const auto& [words, said] : cases) {
        Result result = run(words);
        EXPECT_EQ(result.status, 2) << words[0];
        EXPECT_EQ(result.errors, said + "corvel: run 'corvel --help' for the commands\n") << words[0];
    }
}

TEST_F(CorvelUsage, EveryUsageErrorIsCorvelsOwnAndNamesTheHelpToRead) {
    // Here the whole text is spelled out, because the help line varies: it names the command once
    // one is recognised, and a bad detach key has none.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "corvel: the following argument was not expected: --bogus\ncorvel: run 'corvel --help' for usage\n"},
        {{"kill"}, "corvel: kill: name is required\ncorvel: run 'corvel kill --help' for usage\n"},
        // An unknown option where the name goes is the fault, not the missing name.
        {{"kill", "-dash"}, "corvel: kill: unknown option '-dash' (session names do not start with '-')\n"
                            "corvel: run 'corvel kill --help' for usage\n"},
        {{"attach", "--bogus"}, "corvel: attach: unknown option '--bogus'\ncorvel: run 'corvel attach --help' for usage\n"},
        {{"ls", "extra"}, "corvel: ls: the following argument was not expected: extra\ncorvel: run 'corvel ls --help' for usage\n"},
        {{"attach", "s", "-e", "^^^"}, "corvel: invalid detach key '^^^'\n"},
    };
    for (const auto& [words, said] : cases) {
        Result result = run(words);
        // The whole list is printed, since 'kill' and 'attach' each start two cases.
        EXPECT_EQ(result.status, 2) << testing::PrintToString(words);
        EXPECT_EQ(result.errors, said) << testing::PrintToString(words);
    }
}

TEST_F(CorvelUsage, VersionAndHelp) {
    Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("corvel ") + CORVEL_VERSION + "\n");

    // This note belongs to the general help alone: it must be found there and be absent from each
    // command's help.
    const std::string note = "A new session gets TERM, COLORTERM";
    Result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find(note), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("Ctrl-\\ detaches"), std::string::npos) << help.output;
    for (const char* command : {"new", "open", "attach", "detach", "ls", "kill", "dump"}) {
        Result commandHelp = run({command, "--help"});
        EXPECT_EQ(commandHelp.status, 0) << command;
        EXPECT_EQ(commandHelp.output.find(note), std::string::npos) << command << "\n" << commandHelp.output;
    }
}

// The completion script runs in bash as bash-completion would run it: the words so far in
// COMP_WORDS, the one to complete at COMP_CWORD.
TEST_F(CorvelUsage, BashCompletesCommandsOptionsAndSessionNames) {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
    // alpha has both suffixes yet must be offered once, beta has only a socket, and other.txt must
    // not appear.
    for (const char* file : {"alpha.json", "alpha.sock", "beta.sock", "other.txt", "with space.json"}) {
        std::ofstream(sessions_.file(file)) << "";
    }
    // Candidates are joined by single spaces, so the backslash shows which space is part of a
    // name. In the '-e ^a a' case, ^a is the option's value and the last word is still a session
    // name.
    const std::pair<std::string, std::string> cases[] = {
        {"corvel att", "attach"},
        {"corvel d", "detach dump"},
        {"corvel attach ", "alpha with\\ space beta"},
        {"corvel kill b", "beta"},
        {"corvel attach alpha ", ""},  // the name is given
        {"corvel ls --j", "--json"},
        {"corvel open -e ^a a", "alpha"},
        {"corvel new s --pipe -- ", "(commands)"},
        {"corvel kill w", "with\\ space"},
        // The program's arguments are files, not commands.
        {"corvel new s --pipe -- make base6", ""},
    };
    for (const auto& [line, expected] : cases) {
        std::string words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words += "'" + word + "' ";
        // Splitting drops the trailing space. Without the empty word, 'corvel attach ' would give
        // index 1 and complete 'attach' itself; with it, index 2 completes the name.
        if (line.ends_with(" ")) words += "''";  // completing a word not begun
        std::string script = "source " + std::string(CORVEL_BASH_COMPLETION) + "\nCOMP_WORDS=(" + words +
                             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_corvel\necho \"${COMPREPLY[*]}\"";
        Result result = run({"-c", script}, {}, "/bin/bash");
        EXPECT_EQ(result.status, 0) << line << ": " << result.errors;
        // echo prints a newline even when there are no candidates, so an empty reply compares
        // equal to "".
        std::string reply = result.output.substr(0, result.output.find('\n'));
        // Which commands exist depends on the machine, so this marker only asks for some
        // candidates.
        if (expected == "(commands)") {
            EXPECT_FALSE(reply.empty()) << line;
        } else {
            EXPECT_EQ(reply, expected) << line;
        }
    }
}

}  // namespace
}  // namespace corvel::test
