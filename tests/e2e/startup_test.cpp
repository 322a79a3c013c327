// Start-up and the orderly ends: command-line errors, the socket path limit, the check for
// a live daemon, signals, and the socket's re-creation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "e2e/harness.h"
#include "session/command_line.h"

namespace corvel::test {
namespace {

struct Exit {
    int status;
    std::string message;
};

Exit runToEnd(const std::vector<std::string>& options) {
    std::vector<std::string> arguments{daemonBinary()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    Process process(daemonBinary(), arguments, shellEnvironment());
    std::optional<int> status = process.waitExit();
    EXPECT_TRUE(status) << "the daemon did not end";
    return {status.value_or(-1), process.errorText()};
}

TEST(Startup, CommandLineErrorsExitWithTheirMessage) {
    TempDir dir;
    std::string socket = dir.file("s.sock");
    struct Case {
        std::vector<std::string> options;
        std::string message;
        int status;
    };
    const Case cases[] = {
        {{}, std::string(usageLine), 2},
        {{"--id", "x"}, std::string(usageLine), 2},
        {{"--socket", socket, "--id"}, std::string(usageLine), 2},
        {{"--id", "x", "--socket", socket, "--pipe"}, "режим труб требует --exec\n", 2},
        {{"--run-shell"}, std::string(usageLine), 2},
    };
    for (const Case& c : cases) {
        Exit exit = runToEnd(c.options);
        EXPECT_EQ(exit.status, c.status) << testing::PrintToString(c.options);
        EXPECT_EQ(exit.message, c.message) << testing::PrintToString(c.options);
    }
    EXPECT_FALSE(fileExists(socket));
    EXPECT_FALSE(fileExists(dir.file("s.json")));
}

TEST(Startup, SocketPathsOfUpTo103BytesAreAccepted) {
    TempDir dir;
    std::string prefix = dir.path() + "/";
    auto pathOfLength = [&](std::size_t length) {
        return prefix + std::string(length - prefix.size() - 5, 'p') + ".sock";
    };
    std::string longest = pathOfLength(103);
    Daemon accepted(dir, {"--shell", "/bin/sh", "--env", "PATH=/bin"}, longest.substr(prefix.size()));
    ASSERT_TRUE(accepted.waitReady());
    struct stat info {};
    ASSERT_EQ(::stat(longest.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string tooLong = pathOfLength(104);
    Exit exit = runToEnd({"--id", "x", "--socket", tooLong, "--shell", "/bin/sh"});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.message, "слишком длинный путь сокета\nне удалось поднять сокет\n");
    EXPECT_FALSE(fileExists(tooLong));
    EXPECT_FALSE(fileExists(tooLong.substr(0, tooLong.size() - 5) + ".json"));
}

TEST(Startup, ASecondStartForALiveSessionChangesNothing) {
    TempDir dir;
    Daemon first(dir, {"--shell", "/bin/sh"});
    ASSERT_TRUE(first.waitReady());
    // Once the shell's foreground group is recorded, the daemon leaves the file alone.
    ASSERT_TRUE(eventually([&] { return readFile(first.statusPath()).find("\"fg\":0") == std::string::npos; }));
    struct stat before {};
    ASSERT_EQ(::stat(first.socketPath().c_str(), &before), 0);
    std::string status = readFile(first.statusPath());

    Exit second = runToEnd({"--id", "other", "--socket", first.socketPath(), "--shell", "/bin/sh"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.message, "");
    struct stat after {};
    ASSERT_EQ(::stat(first.socketPath().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readFile(first.statusPath()), status);
    EXPECT_TRUE(first.process().running());
}

pid_t reapedPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(Startup, StaleOrGarbageStatusFilesDoNotBlockAStart) {
    const std::string cases[] = {
        "{\"daemon\":" + std::to_string(reapedPid()) + "}",
        // A live process that is not a daemon of ours: its id was reused.
        "{\"daemon\":" + std::to_string(::getpid()) + "}",
        "{\"daemon\":0}",
        "{\"daemon\":-3}",
        "{\"daemon\":\"1\"}",
        "not json at all",
        "",
    };
    for (const std::string& content : cases) {
        TempDir dir;
        std::ofstream(dir.file("s.sock")) << "left behind";
        std::ofstream(dir.file("s.json")) << content;
        Daemon daemon(dir, {"--shell", "/bin/sh"});
        ASSERT_TRUE(eventually([&] {
            struct stat info {};
            return ::stat(daemon.socketPath().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
        })) << content;
        EXPECT_TRUE(eventually([&] {
            return readFile(daemon.statusPath()).find(std::to_string(daemon.process().pid())) !=
                   std::string::npos;
        })) << content;
    }
}

TEST(Startup, SigtermRemovesBothFilesWithoutAnExitStatus) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.replayEnded; }));

    ::kill(daemon.process().pid(), SIGHUP);  // ignored
    EXPECT_FALSE(eventually([&] { return !daemon.process().running(); }, 300ms));

    ::kill(daemon.process().pid(), SIGTERM);
    EXPECT_EQ(daemon.process().waitExit(), 0);
    EXPECT_FALSE(fileExists(daemon.socketPath()));
    EXPECT_FALSE(fileExists(daemon.statusPath()));
    receiveUntil(link, transcript, [](const Transcript&) { return false; }, 2000ms);
    EXPECT_TRUE(transcript.closed);
    EXPECT_FALSE(transcript.exitStatus);
}

TEST(Startup, ADeletedSocketIsRecreatedWhileTheClientKeepsWorking) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/bin:/usr/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.replayEnded; }));

    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(::unlink(daemon.socketPath().c_str()), 0);
        ASSERT_EQ(::unlink(daemon.statusPath().c_str()), 0);
        EXPECT_TRUE(eventually([&] { return fileExists(daemon.socketPath()); }, 3000ms));
        EXPECT_TRUE(eventually([&] { return fileExists(daemon.statusPath()); }, 3000ms));
    }
    std::string marker = "still-" + std::to_string(::getpid());
    link.queueInput(asBytes("echo " + marker.substr(0, 3) + "''" + marker.substr(3) + "\n"));
    EXPECT_TRUE(receiveUntilText(link, transcript, marker));
    // New clients reach the re-created socket.
    SessionLink second = daemon.attach();
    Transcript secondTranscript;
    EXPECT_TRUE(receiveUntilText(second, secondTranscript, marker));
}

}  // namespace
}  // namespace corvel::test
