// Sessions a user can account for: a finished job kept with its output, standard error and
// exit status until a client reads them; end of input for a pipe job; a status file that
// says whether a client is attached; and a client told why it was closed.

#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

std::vector<std::string> pipeJob(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg", script,
                                       "--env", "PATH=/usr/bin:/bin"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Waits for the welcome that answers a hello for `names`.
void askFor(SessionLink& link, Transcript& transcript, const std::vector<std::string>& names) {
    link.queueFrame(FrameType::hello, namesPayload(names).bytes());
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) {
        return std::find(t.types.begin(), t.types.end(), static_cast<std::uint8_t>(FrameType::welcome)) != t.types.end();
    }));
}

TEST(Accounting, AJobThatEndsWhileDetachedIsKeptUntilItsExitStatusIsRead) {
    TempDir dir;
    Daemon daemon(dir, pipeJob("echo r; echo oops >&2; exit 3", {"--keep-exited"}));
    ASSERT_TRUE(daemon.waitReady());
    ASSERT_TRUE(eventually([&] { return readStatusFile(daemon.statusPath()).value("exit", -1) == 3; }));
    nlohmann::json status = readStatusFile(daemon.statusPath());
    EXPECT_EQ(status["attached"], false);
    EXPECT_TRUE(daemon.process().running());

    {
        SessionLink link = daemon.attach();
        Transcript transcript;
        link.queueFrame(FrameType::hello, namesPayload({"errors"}).bytes());
        ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.errorHistory.has_value(); }));
        EXPECT_EQ(transcript.replay, "r\n");
        EXPECT_EQ(transcript.errorHistory, "oops\n");
        EXPECT_EQ(transcript.exitStatus, 3);
        EXPECT_EQ(transcript.types, (std::vector<std::uint8_t>{1, 8, 4, 65, 69}));
    }
    // The status has been read: the session ends as any other.
    EXPECT_EQ(daemon.process().waitExit(), 0);
    EXPECT_FALSE(fileExists(daemon.socketPath()));
    EXPECT_FALSE(fileExists(daemon.statusPath()));
}

TEST(Accounting, WithoutTheOptionAJobThatEndsWhileDetachedEndsTheSession) {
    TempDir dir;
    Daemon daemon(dir, pipeJob("read x; exit 3"));
    ASSERT_TRUE(daemon.waitReady());
    {
        SessionLink link = daemon.attach();
        link.queueInput(asBytes("\n"));
        ASSERT_TRUE(link.sendQueued(5000));
    }
    EXPECT_EQ(daemon.process().waitExit(), 0);
}

TEST(Accounting, EndOfInputClosesTheProgramsInputAfterWhatCameBefore) {
    const std::string program = "while read l; do echo \"got $l\"; done; echo input-ended; exit 7";
    TempDir dir;
    Daemon daemon(dir, pipeJob(program));
    ASSERT_TRUE(daemon.waitReady());

    // A client that did not ask for it: the frame is skipped and the program reads on.
    {
        SessionLink plain = daemon.attach();
        Transcript transcript;
        plain.queueInput(asBytes("a\n"));
        plain.queueFrame(FrameType::endInput, {});
        plain.queueInput(asBytes("b\n"));
        ASSERT_TRUE(receiveUntilText(plain, transcript, "got b\n")) << transcript.all();
        EXPECT_EQ(transcript.live.find("input-ended"), std::string::npos);
    }
    SessionLink link = daemon.attach();
    Transcript transcript;
    link.queueFrame(FrameType::hello, namesPayload({"end-of-input"}).bytes());
    link.queueInput(asBytes("c\n"));
    link.queueFrame(FrameType::endInput, {});
    link.queueInput(asBytes("never read\n"));
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.exitStatus.has_value(); }));
    EXPECT_EQ(transcript.live, "got c\ninput-ended\n");
    EXPECT_EQ(transcript.exitStatus, 7);
}

TEST(Accounting, TheStatusFileSaysWhetherAClientIsAttachedAndWhenTheSessionStarted) {
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::int64_t before = now();
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/cat"});
    ASSERT_TRUE(daemon.waitReady());
    nlohmann::json status = readStatusFile(daemon.statusPath());
    EXPECT_EQ(status["attached"], false);
    EXPECT_GE(status.value("started", std::int64_t{0}), before);
    EXPECT_LE(status.value("started", std::int64_t{0}), now());
    EXPECT_FALSE(status.contains("exit"));
    {
        SessionLink link = daemon.attach();
        EXPECT_TRUE(eventually([&] { return readStatusFile(daemon.statusPath())["attached"] == true; }));
    }
    EXPECT_TRUE(eventually([&] { return readStatusFile(daemon.statusPath())["attached"] == false; }));
}

// A client that asked for notices learns why it was closed, from what the newcomer did.
TEST(Accounting, AReplacedClientIsToldWhyFromWhatTheNewcomerCameFor) {
    struct Case {
        const char* what;
        std::function<void(SessionLink&)> newcomer;  // acts on the newcomer's link
        NoticeReason told;
    };
    const Case cases[] = {
        {"attaches", [](SessionLink& l) { l.queueFrame(FrameType::hello, namesPayload({"modes"}).bytes()); },
         NoticeReason::takenOver},
        {"detaches it",
         [](SessionLink& l) {
             l.queueFrame(FrameType::hello, namesPayload({"notices"}).bytes());
             l.queueFrame(FrameType::detachOther, {});
         },
         NoticeReason::detached},
        {"says detach without asking", [](SessionLink& l) { l.queueFrame(FrameType::detachOther, {}); },
         NoticeReason::takenOver},
        {"says nothing (the wait for it runs out)", [](SessionLink&) {}, NoticeReason::takenOver},
        {"ends the session", [](SessionLink& l) { l.queueTerminate(); }, NoticeReason::killed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Daemon daemon(dir, {"--pipe", "--exec", "/bin/cat"});
        ASSERT_TRUE(daemon.waitReady());
        SessionLink old = daemon.attach();
        Transcript transcript;
        askFor(old, transcript, {"notices"});
        {
            SessionLink newcomer = daemon.attach();
            c.newcomer(newcomer);
            ASSERT_TRUE(newcomer.sendQueued(5000));
            ASSERT_TRUE(receiveUntil(old, transcript, [](const Transcript& t) { return t.notice.has_value(); }));
        }
        EXPECT_EQ(transcript.notice, c.told);
        EXPECT_EQ(transcript.types.back(), static_cast<std::uint8_t>(FrameType::notice));
        receiveUntil(old, transcript, [](const Transcript&) { return false; }, 5000ms);
        EXPECT_TRUE(transcript.closed) << "the notice is the last frame";
        EXPECT_EQ(transcript.types.back(), static_cast<std::uint8_t>(FrameType::notice));
    }
}

// Cut off in the middle of a frame, a client still gets whole frames: the rest of the one
// it was in, then its notice.
TEST(Accounting, AClientDroppedMidFrameGetsWholeFramesThenItsNotice) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/usr/bin/seq", "--arg", "1", "--arg", "inf"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink idle = daemon.attach();
    Transcript transcript;
    askFor(idle, transcript, {"notices"});
    // The client stops reading; the daemon drops it once it is far enough behind.
    ASSERT_TRUE(eventually([&] { return readStatusFile(daemon.statusPath())["attached"] == false; }, 30000ms))
        << "the idle client was never dropped";
    receiveUntil(idle, transcript, [](const Transcript&) { return false; }, 10000ms);
    EXPECT_TRUE(transcript.closed);
    EXPECT_EQ(transcript.notice, NoticeReason::lagDropped);
    EXPECT_EQ(transcript.types.back(), static_cast<std::uint8_t>(FrameType::notice));
    EXPECT_TRUE(contiguousNumbers(transcript.live));
}

}  // namespace
}  // namespace corvel::test
