// What one client, another user or a planted file must not be able to do to a session.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

TEST(Safety, HalfAFrameFromALeavingClientDoesNotPoisonTheNext) {
    TempDir dir;
    std::string shell = dir.script("rawcat", "stty raw -echo; echo READY; exec cat");
    Daemon daemon(dir, {"--shell", shell, "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    ByteBuffer halfHeader;
    appendFrameHeader(halfHeader, static_cast<std::uint8_t>(FrameType::input), 1000);
    ByteBuffer halfResize;
    appendFrameHeader(halfResize, static_cast<std::uint8_t>(FrameType::resize), 4);
    halfResize.append(asBytes("\x01"));
    const Bytes halves[] = {halfHeader.bytes().first(3), halfResize.bytes()};
    for (Bytes half : halves) {
        {
            SessionLink leaving = daemon.attach();
            leaving.queueRaw(half);
            ASSERT_TRUE(leaving.sendQueued(5000));
        }
        SessionLink next = daemon.attach();
        Transcript transcript;
        ASSERT_TRUE(receiveUntil(next, transcript, [](const Transcript& t) {
            return t.replayEnded && t.all().find("READY\n") != std::string::npos;
        }));
        std::size_t before = transcript.live.size();
        next.queueInput(asBytes("exactly this"));
        receiveUntil(next, transcript, [&](const Transcript& t) { return t.live.size() >= before + 12; });
        EXPECT_EQ(transcript.live.substr(before), "exactly this");
    }
}

TEST(Safety, AnotherUsersConnectionIsClosedWithoutDisplacingTheClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink owner = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntil(owner, transcript, [](const Transcript& t) { return t.replayEnded; }));
    // Open the file itself, so that only the daemon's own check stands in the way.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(daemon.socketPath().c_str(), 0666);

    pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setuid(65534) != 0) ::_exit(3);
        LinkError error;
        std::optional<SessionLink> link = SessionLink::connect(daemon.socketPath(), &error);
        if (!link) ::_exit(4);
        std::optional<Frame> frame = link->waitFrame(3000, &error);
        ::_exit(!frame && error == LinkError::closed ? 0 : 5);  // closed, and not even a replay
    }
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    owner.queueInput(asBytes("echo still''mine\n"));
    EXPECT_TRUE(receiveUntilText(owner, transcript, "stillmine")) << "the owner was displaced";
}

TEST(Safety, TheStatusFileIsNeverWrittenThroughALink) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh"});
    ASSERT_TRUE(daemon.waitReady());
    std::string target = dir.file("precious");
    std::ofstream(target) << "keep me";
    ASSERT_EQ(::unlink(daemon.statusPath().c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), daemon.statusPath().c_str()), 0);
    // Deleting the socket makes the daemon re-create it and rewrite the status file.
    ASSERT_EQ(::unlink(daemon.socketPath().c_str()), 0);
    ASSERT_TRUE(eventually([&] { return fileExists(daemon.socketPath()); }));
    EXPECT_EQ(readFile(target), "keep me");
}

TEST(Safety, AClosedStandardErrorDoesNotMakeTheDaemonSpin) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg", "exec 2>&-; exec sleep 30"});
    ASSERT_TRUE(daemon.waitReady());
    // A spinning loop burns the whole 1.5 s; an idle one wakes about once a second.
    std::optional<std::chrono::microseconds> used = processorTimeOver(daemon.process(), 1500ms);
    ASSERT_TRUE(used) << "the daemon ended, or its processor time cannot be read";
    EXPECT_LT(*used, 250ms);
}

}  // namespace
}  // namespace corvel::test
