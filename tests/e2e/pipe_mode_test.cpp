// Pipe mode: a program behind three pipes, its standard output and standard error kept apart.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

std::vector<std::string> pipeProgram(const std::string& script) {
    return {"--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg", script, "--env", "PATH=/usr/bin:/bin"};
}

TEST(PipeMode, StandardErrorArrivesApartAndIsNeverReplayed) {
    TempDir dir;
    Daemon daemon(dir, pipeProgram("read x; echo out; echo err >&2; read y"));
    ASSERT_TRUE(daemon.waitReady());
    {
        SessionLink link = daemon.attach();
        Transcript transcript;
        link.queueInput(asBytes("\n"));
        ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) {
            return t.live == "out\n" && t.errorOutput == "err\n";
        })) << transcript.all() << "|" << transcript.errorOutput;
        for (std::uint8_t type : transcript.types) EXPECT_TRUE(type == 1 || type == 7 || type == 8);
    }
    SessionLink link = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.replayEnded; }));
    EXPECT_EQ(transcript.replay, "out\n");
    EXPECT_EQ(transcript.errorOutput, "");
    nlohmann::json status = readStatusFile(daemon.statusPath());
    EXPECT_EQ(status["pipe"], true);
    EXPECT_EQ(status["tty"], "");
    EXPECT_EQ(status["fg"], 0);
}

TEST(PipeMode, StandardErrorWrittenJustBeforeTheEndIsDeliveredBeforeTheExitStatus) {
    TempDir dir;
    Daemon daemon(dir, pipeProgram("read x; echo last-words >&2; exit 4"));
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    link.queueInput(asBytes("\n"));
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.exitStatus.has_value(); }));
    EXPECT_EQ(*transcript.exitStatus, 4);
    EXPECT_EQ(transcript.errorOutput, "last-words\n");
}

TEST(PipeMode, ARelativeProgramIsFoundInTheSessionDirectory) {
    TempDir dir;
    dir.script("prog", "read x; echo ran-in-dir; read y");
    Daemon daemon(dir, {"--pipe", "--exec", "./prog", "--dir", dir.path(), "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    link.queueInput(asBytes("\n"));
    EXPECT_TRUE(receiveUntilText(link, transcript, "ran-in-dir"));
}

TEST(PipeMode, AProgramPathWithoutSlashIsNotSearched) {
    TempDir dir;
    Process daemon(daemonBinary(),
                   {daemonBinary(), "--id", "x", "--socket", dir.file("s.sock"), "--pipe", "--exec", "echo"},
                   shellEnvironment());
    EXPECT_EQ(daemon.waitExit(), 1);
    EXPECT_EQ(daemon.errorText(), std::string("не удалось запустить echo: ") + std::strerror(ENOENT) + "\n");
    EXPECT_FALSE(fileExists(dir.file("s.sock")));
}

TEST(PipeMode, AProgramThatClosesItsOutputEndsTheSessionAndKeepsRunning) {
    TempDir dir;
    Daemon daemon(dir, pipeProgram("read x; exec >&-; exec sleep 30"));
    ASSERT_TRUE(daemon.waitReady());
    pid_t program = readStatusFile(daemon.statusPath()).value("pid", 0);
    ASSERT_GT(program, 0);
    {
        SessionLink link = daemon.attach();
        Transcript transcript;
        link.queueInput(asBytes("\n"));
        ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.exitStatus.has_value(); }));
        EXPECT_EQ(*transcript.exitStatus, 0);
    }
    EXPECT_EQ(daemon.process().waitExit(3000ms), 0);
    EXPECT_EQ(::kill(program, 0), 0) << "the program is left running";
    ::kill(program, SIGKILL);
}

// The wait for the status of a program that closed its output runs out while it still runs;
// it is reaped whenever it ends, not left a zombie while a client stays attached.
TEST(PipeMode, AProgramThatEndsLongAfterItsOutputIsStillReaped) {
    TempDir dir;
    std::vector<std::string> options = pipeProgram("read x; exec >&- 2>&-; while [ ! -e gone ]; do sleep 0.02; done");
    options.insert(options.end(), {"--dir", dir.path()});
    Daemon daemon(dir, options);
    ASSERT_TRUE(daemon.waitReady());
    pid_t program = readStatusFile(daemon.statusPath()).value("pid", 0);
    ASSERT_GT(program, 0);
    SessionLink link = daemon.attach();
    Transcript transcript;
    link.queueInput(asBytes("\n"));
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.exitStatus.has_value(); }));
    EXPECT_EQ(*transcript.exitStatus, 0);
    std::ofstream(dir.file("gone")) << "";
    // A zombie still answers kill(pid, 0); a reaped process does not.
    EXPECT_TRUE(eventually([&] { return ::kill(program, 0) != 0; }));
    EXPECT_TRUE(daemon.process().running()) << "the client is still attached";
}

}  // namespace
}  // namespace corvel::test
