// corvel new: what it checks before starting anything, and how it reports a daemon that
// could not start.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "corvel/corvel_runner.h"

namespace corvel::test {
namespace {

class CorvelNew : public CorvelRunner {};

struct Refusal {
    std::vector<std::string> words;
    std::vector<std::string> environment;
    std::string message;  // all of standard error
};

TEST_F(CorvelNew, RefusesWhatCannotRunAndStartsNothing) {
    killAfterwards({"s"});  // should one start after all
    std::string file = scratch_.script("plain-file", "");
    ::chmod(file.c_str(), 0644);
    std::string directory = scratch_.path();
    std::string orphan = scratch_.file("orphan-script");
    std::ofstream(orphan) << "#!/nonexistent/interpreter -e\necho hi\n";
    ::chmod(orphan.c_str(), 0755);
    const Refusal refusals[] = {
        {{"--shell", orphan}, {}, "corvel: cannot run the shell " + orphan +
                                      ": its interpreter /nonexistent/interpreter (named on its #! line) does not exist\n"},
        {{"--shell", "/nonexistent/sh"}, {}, "corvel: cannot run the shell /nonexistent/sh: no such file\n"},
        {{"--shell", "no-such-shell-here"}, {}, "corvel: cannot run the shell no-such-shell-here: not found on PATH\n"},
        {{"--shell", file}, {}, "corvel: cannot run the shell " + file + ": it is not executable\n"},
        {{"--shell", directory}, {}, "corvel: cannot run the shell " + directory + ": it is a directory\n"},
        {{}, {"SHELL=/nonexistent/sh"}, "corvel: cannot run the shell ($SHELL) /nonexistent/sh: no such file\n"},
        {{"--dir", "/nonexistent/dir"}, {}, "corvel: cannot start the session in /nonexistent/dir: no such directory\n"},
        {{"--dir", file}, {}, "corvel: cannot start the session in " + file + ": it is not a directory\n"},
        {{"--pipe", "--", "no-such-program-here"}, {}, "corvel: cannot run program no-such-program-here: not found on PATH\n"},
        {{"--pipe", "--", "/nonexistent/program", "arg"}, {}, "corvel: cannot run program /nonexistent/program: no such file\n"},
        // A relative path is taken from the session's directory, where the daemon starts it.
        {{"--dir", "/", "--pipe", "--", "./plain-file"}, {}, "corvel: cannot run program ./plain-file: no such file\n"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> words{"new", "s"};
        words.insert(words.end(), refusal.words.begin(), refusal.words.end());
        Result result = run(words, refusal.environment);
        std::string what = testing::PrintToString(refusal.words);
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.errors, refusal.message) << what;
        EXPECT_EQ(sessionFiles(), std::vector<std::string>{}) << what;
    }
}

TEST_F(CorvelNew, AMisusedCommandLineIsAUsageError) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"new", "s", "--pipe"}, "corvel: --pipe needs a program after --\n"},
        {{"new"}, "corvel: new: name is required\ncorvel: run 'corvel new --help' for usage\n"},
    };
    for (const auto& [words, message] : cases) {
        Result result = run(words);
        EXPECT_EQ(result.status, 2) << testing::PrintToString(words);
        EXPECT_EQ(result.errors, message);
    }
    EXPECT_EQ(sessionFiles(), std::vector<std::string>{});
}

// Without --pipe, a program after -- runs on the session's terminal in place of the shell,
// with its arguments as given (not as a login shell), and its exit status is the session's.
TEST_F(CorvelNew, AProgramAfterTheNameRunsOnTheSessionsTerminal) {
    killAfterwards({"p"});
    ASSERT_EQ(run({"new", "p", "--", "/bin/sh", "-c", "[ -t 0 ] && echo \"on a terminal: $0 $1\"; read line; exit 3",
                   "zero", "one two"}).status, 0);
    ASSERT_TRUE(eventually([&] { return run({"dump", "p"}).output == "on a terminal: zero one two\r\n"; }, 10000ms))
        << run({"dump", "p"}).output;
    Result listed = run({"ls", "--json"});
    nlohmann::json sessions = nlohmann::json::parse(listed.output, nullptr, false);
    ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << listed.output;
    EXPECT_EQ(sessions[0]["pipe"], false);
    EXPECT_TRUE(sessions[0]["tty"].get<std::string>().starts_with("/dev/")) << listed.output;
}

// corvel starts the corvel-session beside its own executable; a stand-in there shows the
// command line corvel builds and speaks as a failing daemon (or its child) would.
TEST_F(CorvelNew, TheDaemonKeepsExitedSessionsAndItsMessagesComeUnderCorvelsName) {
    struct Case {
        std::string standIn;
        std::string errors;
    };
    const Case cases[] = {
        {"echo 'corvel: не удалось поднять сокет' >&2\necho >&2\necho 'corvel-session: и ещё' >&2\nexit 7",
         "corvel: session z could not start: не удалось поднять сокет (cannot create the socket)\n"
         "corvel: session z could not start: и ещё\n"},
        // The daemon's words stay as they are, their meaning in English beside them.
        {"echo 'не удалось запустить /x: No such file or directory' >&2\nexit 1",
         "corvel: session z could not start: не удалось запустить /x: No such file or directory "
         "(cannot start /x: No such file or directory)\n"},
        // A daemon that ends cleanly before it listens found the name taken by another.
        {"exit 0", "corvel: session z already exists: another daemon started it at the same time\n"},
    };
    for (const Case& c : cases) {
        TempDir bin;
        std::string copy = bin.file("corvel");
        std::filesystem::copy_file(corvelBinary(), copy);
        ::chmod(copy.c_str(), 0755);
        bin.script("corvel-session", "printf '%s\\n' \"$@\" > " + bin.file("arguments") + "\n" + c.standIn);
        Result result = run({"new", "z"}, {}, copy);
        EXPECT_EQ(result.status, 1) << c.standIn;
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_NE(readFile(bin.file("arguments")).find("\n--keep-exited\n"), std::string::npos);
    }
}

// A program's words are its own, whatever they look like: none is read as an option of the
// daemon (nor of its child mode), and the session's mode and extensions stay as corvel set them.
TEST_F(CorvelNew, AProgramsWordsReachItUnchangedWhateverTheyLook) {
    const std::vector<std::string> wordLists[] = {
        {"--pipe"}, {"--no-extensions"}, {"--run-shell", "x"}, {"--env", "--pipe"}, {"--id"},
        {"--socket", "x"}, {"--exec-on-terminal"}, {"--settings-fd", "0"}, {"--label", "k=v", "--arg"},
    };
    for (bool pipe : {false, true}) {
        for (const std::vector<std::string>& words : wordLists) {
            std::string what = testing::PrintToString(words) + (pipe ? " behind pipes" : " on a terminal");
            killAfterwards({"w"});
            std::vector<std::string> command{"new", "w"};
            if (pipe) command.emplace_back("--pipe");
            command.insert(command.end(), {"--", "/bin/sh", "-c", "printf '<%s>\\n' \"$@\"; read line", "sh"});
            command.insert(command.end(), words.begin(), words.end());
            Result started = run(command);
            ASSERT_EQ(started.status, 0) << what << ": " << started.errors;
            std::string expected;
            for (const std::string& word : words) expected += "<" + word + ">" + (pipe ? "\n" : "\r\n");
            EXPECT_TRUE(eventually([&] { return run({"dump", "w"}).output == expected; }, 10000ms))
                << what << ": " << run({"dump", "w"}).output;
            nlohmann::json status = readStatusFile(sessions_.file("w.json"));
            EXPECT_EQ(status["pipe"], pipe) << what;
            EXPECT_FALSE(status["extensions"].empty()) << what;
            EXPECT_TRUE(status["labels"].empty()) << what;
            EXPECT_EQ(run({"kill", "w"}).status, 0) << what;
        }
    }
}

// The environment travels privately: another user can read a daemon's command line
// (/proc/PID/cmdline), never what it hands its program.
TEST_F(CorvelNew, AnEnvironmentValueIsNeverOnTheDaemonsCommandLine) {
    killAfterwards({"e"});
    ASSERT_EQ(run({"new", "e", "--env", "API_TOKEN=s3cr3t-9f2c", "--label", "app=secrets", "--shell", "/bin/sh"}).status, 0);
    ASSERT_EQ(run({"send", "e", "--enter", "echo \"seen $API_TOKEN\""}).status, 0);
    ASSERT_TRUE(eventually([&] { return run({"dump", "e"}).output.find("seen s3cr3t-9f2c") != std::string::npos; },
                           10000ms))
        << run({"dump", "e"}).output;
    nlohmann::json status = readStatusFile(sessions_.file("e.json"));
    std::optional<std::string> read = commandLineOf(status["daemon"].get<pid_t>());
    ASSERT_TRUE(read) << "cannot read the daemon's command line";
    std::string commandLine = *read;
    EXPECT_NE(commandLine.find("--socket"), std::string::npos) << commandLine;
    EXPECT_EQ(commandLine.find("s3cr3t"), std::string::npos) << commandLine;
    EXPECT_EQ(status["labels"], nlohmann::json({{"app", "secrets"}}));
}

// The words corvel hands over are checked first, as libcorvel's are.
TEST_F(CorvelNew, RefusesAnUnsoundEnvironmentEntryOrLabel) {
    const std::vector<std::string> refused[] = {
        {"--env", "NOEQUALS"}, {"--env", "=value"}, {"--label", "=v"}, {"--label", "k\x1b=v"}, {"--label", "k=v\n"},
    };
    for (const std::vector<std::string>& words : refused) {
        std::vector<std::string> command{"new", "s"};
        command.insert(command.end(), words.begin(), words.end());
        EXPECT_EQ(run(command).status, 2) << testing::PrintToString(words);
    }
    EXPECT_EQ(sessionFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvel::test
