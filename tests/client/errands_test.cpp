// The errands in-process, against a real daemon: each outcome is a code with its facts, the
// same for the tool and the library, before either has said a word about it.

#include "client/errands.h"

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

ErrandTarget targetIn(const TempDir& dir, const std::string& name) {
    ErrandTarget target;
    EXPECT_FALSE(findTarget(dir.path(), name, target).failed());
    return target;
}

StatusRead statusOf(const ErrandTarget& target) { return corvel::readStatusFile(target.paths.status); }

// A daemon with a side socket running `script` behind pipes, kept once it has ended.
std::vector<std::string> keptScript(const std::string& script) {
    return {"--side-socket", "--keep-exited", "--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg", script};
}

bool attachedInStatus(const Daemon& daemon) { return readStatusFile(daemon.statusPath()).value("attached", false); }

// Before anything is connected, the status file and the lock say what there is to reach.
TEST(Errands, WhatCannotBeReachedIsNamedBeforeAnythingIsSent) {
    TempDir dir;
    Daemon plain(dir, {"--pipe", "--exec", "/bin/cat"}, "plain.sock");
    ASSERT_TRUE(plain.waitReady());
    const struct {
        std::string name;
        ErrandError expected;
    } cases[] = {{"nothing", ErrandError::noSession}, {"plain", ErrandError::noSideSocket}};
    for (const auto& c : cases) {
        ErrandTarget target = targetIn(dir, c.name);
        StatusRead status = statusOf(target);
        std::optional<Sender> sender;
        EXPECT_EQ(openSender(target, status, Patience(5000), sender).code, c.expected) << c.name;
        EXPECT_FALSE(sender) << c.name;
        std::int32_t ended = -1;
        EXPECT_EQ(awaitProgramEnd(target, status, Patience(5000), Patience(5000), ended).code, c.expected) << c.name;
    }
    ErrandTarget ignored;
    EXPECT_EQ(findTarget(dir.path(), "-x", ignored).code, ErrandError::badName);
    EXPECT_EQ(findTarget(dir.path(), std::string(120, 'n'), ignored).code, ErrandError::pathTooLong);
}

// Detach, send and wait on one session: a detach that found nobody, one that detached the
// owner (told why), every byte sent counted, a wait that ran out of time, then the end.
TEST(Errands, DetachSendAndWaitReportTheirOutcomes) {
    TempDir dir;
    Daemon daemon(dir, keptScript("read line; echo \"got $line\"; exit 3"));
    ASSERT_TRUE(daemon.waitReady());
    ErrandTarget target = targetIn(dir, "s");
    EXPECT_EQ(detachAttached(target, Patience(5000)).code, ErrandError::notAttached);

    SessionLink owner = daemon.attach();
    owner.queueFrame(FrameType::hello, asBytes(extension::notices));
    Transcript ownerSaw;
    ASSERT_TRUE(receiveUntil(owner, ownerSaw, [](const Transcript& t) { return t.replayEnded; }));
    ASSERT_TRUE(eventually([&] { return attachedInStatus(daemon); }));
    EXPECT_FALSE(detachAttached(target, Patience(5000)).failed());
    EXPECT_TRUE(receiveUntil(owner, ownerSaw, [](const Transcript& t) { return t.closed; }));
    EXPECT_EQ(ownerSaw.notice, NoticeReason::detached);

    std::int32_t ended = -1;
    ErrandFailure early = awaitProgramEnd(target, statusOf(target), Patience(5000), Patience(200), ended);
    EXPECT_EQ(early.code, ErrandError::timedOut);

    std::optional<Sender> sender;
    ASSERT_FALSE(openSender(target, statusOf(target), Patience(5000), sender).failed());
    ASSERT_TRUE(sender && sender->pipe);
    EXPECT_TRUE(sendPiece(*sender, asBytes("hello\n"), Patience(5000)));
    EXPECT_FALSE(finishSending(*sender, Patience(5000)).failed());

    EXPECT_FALSE(awaitProgramEnd(target, statusOf(target), Patience(5000), Patience(5000), ended).failed());
    EXPECT_EQ(ended, 3);
}

// A program that has ended takes nothing: the sender is told so, with how it ended, before it
// sends a byte.
TEST(Errands, ASenderToAnEndedProgramHearsHowItEnded) {
    TempDir dir;
    Daemon daemon(dir, keptScript("exit 5"));
    ASSERT_TRUE(daemon.waitReady());
    ErrandTarget target = targetIn(dir, "s");
    ASSERT_TRUE(eventually([&] { return readStatusFile(daemon.statusPath()).contains("exit"); }));
    std::optional<Sender> sender;
    ErrandFailure refused = openSender(target, statusOf(target), Patience(5000), sender);
    EXPECT_EQ(refused.code, ErrandError::noInput);
    EXPECT_EQ(refused.exitStatus, 5);
    EXPECT_FALSE(sender);
}

}  // namespace
}  // namespace corvel::test
