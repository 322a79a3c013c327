// How the child starts: the login-shell argument vector, exactly the given environment,
// only the standard descriptors, and the child mode's own failures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e/harness.h"
#include "system/io.h"

namespace corvel::test {
namespace {

std::vector<std::string> reportLines(const std::string& output, const std::string& kind) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = output.find(kind + " ", at)) != std::string::npos) {
        std::size_t end = output.find_first_of("\r\n", at);
        lines.push_back(output.substr(at + kind.size() + 1, end - at - kind.size() - 1));
        at = end;
    }
    return lines;
}

struct Report {
    std::vector<std::string> arguments, environment, descriptors, ignored, blocked;
};

Report reportFrom(Daemon& daemon) {
    SessionLink link = daemon.attach();
    Transcript transcript;
    EXPECT_TRUE(receiveUntilText(link, transcript, "END")) << transcript.all();
    std::string output = transcript.all();
    return {reportLines(output, "ARG"), reportLines(output, "ENV"), reportLines(output, "FD"),
            reportLines(output, "IGNORED"), reportLines(output, "BLOCKED")};
}

TEST(Launch, TheShellIsALoginShellWithExactlyTheGivenEnvironment) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> expected;
    };
    for (const Case& c : {Case{{"--env", "A=1", "--env", "B=2"}, {"A=1", "B=2"}}, Case{{}, {}}}) {
        TempDir dir;
        std::vector<std::string> options{"--shell", reportingProgram(dir)};
        options.insert(options.end(), c.env.begin(), c.env.end());
        Daemon daemon(dir, options);
        ASSERT_TRUE(daemon.waitReady());
        Report report = reportFrom(daemon);
        EXPECT_EQ(report.arguments, (std::vector<std::string>{"-corvel-reporter", "-l"}));
        EXPECT_EQ(report.environment, c.expected);
        EXPECT_EQ(report.descriptors, (std::vector<std::string>{"0", "1", "2"}));
    }
}

TEST(Launch, ThePipeModeProgramGetsItsArgumentsAndOnlyTheStandardDescriptors) {
    TempDir dir;
    std::string program = reportingProgram(dir);
    Daemon daemon(dir, {"--pipe", "--exec", program, "--arg", "a b", "--arg", "--c", "--env", "K=V"});
    ASSERT_TRUE(daemon.waitReady());
    Report report = reportFrom(daemon);
    EXPECT_EQ(report.arguments, (std::vector<std::string>{program, "a b", "--c"}));
    EXPECT_EQ(report.environment, (std::vector<std::string>{"K=V"}));
    EXPECT_EQ(report.descriptors, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Launch, TheChildAndTheDaemonStartWithCleanSignalsWhateverTheirStarterLeft) {
    // As a script that traps INT and QUIT, under nohup, with signals blocked, would start it.
    const StartOptions careless{.ignoredSignals = {SIGINT, SIGQUIT, SIGHUP},
                                .blockedSignals = {SIGINT, SIGTERM, SIGCHLD, SIGUSR1}};
    for (bool pipe : {false, true}) {
        TempDir dir;
        std::string program = reportingProgram(dir);
        std::vector<std::string> options{"--shell", program};
        if (pipe) options = {"--pipe", "--exec", program};
        Daemon daemon(dir, options, "s.sock", careless);
        ASSERT_TRUE(daemon.waitReady());
        Report report = reportFrom(daemon);
        EXPECT_EQ(report.ignored, std::vector<std::string>{}) << (pipe ? "pipe mode" : "terminal mode");
        EXPECT_EQ(report.blocked, std::vector<std::string>{}) << (pipe ? "pipe mode" : "terminal mode");
        // The daemon itself still ends on SIGTERM, with its files.
        ::kill(daemon.process().pid(), SIGTERM);
        EXPECT_EQ(daemon.process().waitExit(), 0);
        EXPECT_FALSE(fileExists(daemon.socketPath()));
        EXPECT_FALSE(fileExists(daemon.statusPath()));
    }
}

TEST(Launch, TheProgramStartsInItsDirectoryWhereARelativeSocketIsMade) {
    for (bool pipe : {true, false}) {
        TempDir dir;
        std::string work = dir.file("work");
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        std::string program = dir.script("where", "pwd; exec cat");
        std::vector<std::string> arguments{daemonBinary(), "--id", "x", "--socket", "s.sock", "--dir", work};
        std::vector<std::string> mode{"--shell", program};
        if (pipe) mode = {"--pipe", "--exec", program};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        Process daemon(daemonBinary(), arguments, shellEnvironment(), {.directory = dir.path()});
        // The socket, the status file and the lock are in --dir, wherever the daemon was started.
        ASSERT_TRUE(eventually([&] { return fileExists(work + "/s.sock") && fileExists(work + "/s.json"); }))
            << (pipe ? "pipe mode: " : "terminal mode: ") << daemon.errorText();
        EXPECT_TRUE(fileExists(work + "/s.sock.lock"));
        EXPECT_FALSE(fileExists(dir.file("s.sock")));
        LinkError error;
        std::optional<SessionLink> link = SessionLink::connect(work + "/s.sock", &error);
        ASSERT_TRUE(link);
        Transcript transcript;
        EXPECT_TRUE(receiveUntilText(*link, transcript, work)) << transcript.all();
    }
}

// The child mode run directly on a terminal of the test's own.
class ChildMode : public testing::Test {
protected:
    void SetUp() override {
        master_.reset(::posix_openpt(O_RDWR | O_NOCTTY));
        ASSERT_GE(master_.get(), 0);
        ASSERT_EQ(::grantpt(master_.get()), 0);
        ASSERT_EQ(::unlockpt(master_.get()), 0);
        slave_ = ::ptsname(master_.get());
    }
    // Everything the terminal shows until its last user closes it.
    std::string drainTerminal() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = readRetrying(master_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    OwnedFd master_;
    std::string slave_;
};

TEST_F(ChildMode, AShellThatCannotBeExecutedEndsWith127) {
    Process child(daemonBinary(), {daemonBinary(), "--run-shell", "/nonexistent/shell"}, {}, {.terminal = slave_});
    EXPECT_EQ(child.waitExit(), 127);
    EXPECT_EQ(drainTerminal(), std::string("corvel: не удалось запустить шелл: ") + std::strerror(ENOENT) + "\r\n");
}

TEST_F(ChildMode, WithoutATerminalItCannotTakeControlAndEndsWith1) {
    Process child(daemonBinary(), {daemonBinary(), "--run-shell", "/bin/sh"}, {});
    EXPECT_EQ(child.waitExit(), 1);
    EXPECT_TRUE(child.errorText().starts_with("corvel: не удалось назначить управляющий терминал: "))
        << child.errorText();
}

}  // namespace
}  // namespace corvel::test
