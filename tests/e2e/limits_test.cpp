// The limits the daemon keeps whatever its clients do: descriptors, what replaced clients
// hold, and how long a sender waits behind the attached client.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"
#include "protocol/session_paths.h"

namespace corvel::test {
namespace {

// corvel itself, run to its end on the test's session directory; its exit status and what
// it said.
struct CorvelRun {
    std::optional<int> status;
    std::string errors;
};

CorvelRun runCorvel(const TempDir& sessions, const std::vector<std::string>& words) {
    std::vector<std::string> arguments{"corvel"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    Process corvel(CORVEL_BINARY, arguments, {"CORVEL_DIR=" + sessions.path(), "PATH=/usr/bin:/bin"});
    std::optional<int> status = corvel.waitExit(20000ms);
    return {status, corvel.errorText()};
}

std::size_t descriptorCount(pid_t pid) { return openDescriptorsOf(pid).value_or(std::vector<OpenDescriptor>{}).size(); }

bool hasFrame(const Transcript& transcript, FrameType type) {
    return std::find(transcript.types.begin(), transcript.types.end(), static_cast<std::uint8_t>(type)) !=
           transcript.types.end();
}

// A client of the side socket that comes to watch, and what it heard until it was welcomed or
// closed.
Transcript watchFromTheSide(const Daemon& daemon, std::vector<SessionLink>& watchers) {
    LinkError error;
    std::optional<SessionLink> link = SessionLink::connect(sidePathFor(daemon.socketPath()), &error);
    Transcript saw;
    if (!link) {
        ADD_FAILURE() << "cannot reach the side socket: " << describe(error);
        return saw;
    }
    link->queueFrame(FrameType::hello, asBytes(sideRole::watch));
    receiveUntil(*link, saw, [](const Transcript& t) { return t.closed || hasFrame(t, FrameType::welcome); });
    watchers.push_back(std::move(*link));
    return saw;
}

// A daemon with no descriptor left accepts each newcomer with its spare one and tells it why
// it is not served, instead of leaving it queued and polling the listener without end; once
// descriptors are free again, clients are served and corvel kill ends it.
TEST(Limits, ADaemonOutOfDescriptorsTurnsNewcomersAwayWithoutSpinning) {
    TempDir dir;
    StartOptions limited;
    limited.descriptorLimit = 24;  // the daemon's own need (about 12) and room for a few clients
    Daemon daemon(dir, {"--side-socket", "--pipe", "--exec", "/bin/cat"}, "s.sock", limited);
    ASSERT_TRUE(daemon.waitReady());
    SessionLink owner = daemon.attach();
    Transcript ownerSaw;
    ASSERT_TRUE(receiveUntil(owner, ownerSaw, [](const Transcript& t) { return t.replayEnded; }));

    std::vector<SessionLink> watchers;
    std::optional<NoticeReason> refusal;
    for (std::size_t i = 0; i < sideClientLimit && !refusal; ++i) refusal = watchFromTheSide(daemon, watchers).notice;
    ASSERT_EQ(refusal, NoticeReason::outOfDescriptors) << "the descriptors did not run out";

    // On the session's socket only a newcomer that asks for notices hears why.
    SessionLink asking = daemon.attach();
    asking.queueFrame(FrameType::hello, asBytes(extension::notices));
    Transcript askingSaw;
    EXPECT_TRUE(receiveUntil(asking, askingSaw, [](const Transcript& t) { return t.closed; }));
    EXPECT_EQ(askingSaw.notice, NoticeReason::outOfDescriptors);
    EXPECT_FALSE(askingSaw.replayEnded);
    SessionLink silent = daemon.attach();
    Transcript silentSaw;
    EXPECT_TRUE(receiveUntil(silent, silentSaw, [](const Transcript& t) { return t.closed; }));
    EXPECT_TRUE(silentSaw.types.empty());

    // Nothing is left queued for poll to report on every pass.
    std::optional<std::chrono::microseconds> used = processorTimeOver(daemon.process(), 1500ms);
    ASSERT_TRUE(used) << "the daemon ended, or its processor time cannot be read";
    EXPECT_LT(*used, 250ms);

    // corvel kill is turned away too, and says so instead of reporting the session killed.
    CorvelRun refused = runCorvel(dir, {"kill", "s"});
    EXPECT_EQ(refused.status, 7);
    EXPECT_EQ(refused.errors, "corvel: session s turned this client away: its daemon has no file descriptor to "
                              "spare (try again once it has fewer clients)\n");
    EXPECT_TRUE(daemon.process().running());
    owner.queueInput(asBytes("still served\n"));
    EXPECT_TRUE(receiveUntilText(owner, ownerSaw, "still served")) << "the attached client was displaced";

    watchers.clear();
    EXPECT_TRUE(eventually([&] {
        SessionLink fresh = daemon.attach();
        Transcript freshSaw;
        return receiveUntil(fresh, freshSaw, [](const Transcript& t) { return t.replayEnded; }, 2000ms);
    }));
    EXPECT_EQ(runCorvel(dir, {"kill", "s"}).status, 0);
    EXPECT_EQ(daemon.process().waitExit(), 0);
}

// Clients that take a session over one after another while its program reads no input, each
// with more input than the daemon reads at once: every one of them leaves some in its socket.
// The daemon's descriptors and resident size, before and after.
struct TakeoverFigures {
    std::size_t descriptorsBefore = 0;
    std::size_t descriptorsAfter = 0;
    long residentBeforeKiB = 0;
    long residentAfterKiB = 0;
    bool freshClientServed = false;
};

TakeoverFigures takeOverWhileTheProgramReadsNothing(std::size_t takeovers) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/sleep", "--arg", "60"});
    if (!daemon.waitReady()) return {};
    pid_t pid = daemon.process().pid();
    TakeoverFigures figures{.descriptorsBefore = descriptorCount(pid), .residentBeforeKiB = memoryKiB(pid, "VmRSS")};
    const std::string input(100 * 1024, 'k');
    std::vector<SessionLink> clients;
    for (std::size_t i = 0; i < takeovers; ++i) {
        clients.push_back(daemon.attach());
        clients.back().queueInput(asBytes(input));
        if (!clients.back().sendQueued(5000)) ADD_FAILURE() << "client " << i << " could not send its input";
    }
    SessionLink fresh = daemon.attach();
    Transcript saw;
    figures.freshClientServed = receiveUntil(fresh, saw, [](const Transcript& t) { return t.replayEnded; });
    eventually([&] { return descriptorCount(pid) <= figures.descriptorsBefore + 40; }, 2000ms);
    figures.descriptorsAfter = descriptorCount(pid);
    figures.residentAfterKiB = memoryKiB(pid, "VmRSS");
    return figures;
}

TEST(Limits, ReplacedClientsHoldBoundedDescriptorsWhileTheProgramReadsNoInput) {
    TakeoverFigures figures = takeOverWhileTheProgramReadsNothing(200);
    ASSERT_GT(figures.descriptorsBefore, 0u) << "the daemon's descriptors cannot be read";
    EXPECT_TRUE(figures.freshClientServed);
    // At most 32 replaced clients are kept, with the attached one and a few for the moment.
    EXPECT_LE(figures.descriptorsAfter, figures.descriptorsBefore + 40);
}

TEST(Limits, ReplacedClientsHoldBoundedMemoryWhileTheProgramReadsNoInput) {
    if (sanitized()) GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer";
    TakeoverFigures figures = takeOverWhileTheProgramReadsNothing(300);
    ASSERT_GT(figures.residentBeforeKiB, 0) << "the daemon's resident size cannot be read";
    EXPECT_TRUE(figures.freshClientServed);
    // 300 clients' first reads alone would be 19 MiB; the kept ones hold at most 4 MiB.
    EXPECT_LT(figures.residentAfterKiB - figures.residentBeforeKiB, 8 * 1024);
}

// A sender's input goes in only between the attached client's frames. An attached client that
// stops in the middle of one does not hold the sender for ever: after a while the sender
// hears that nothing of its input went in, and why; the attached client's frame, once
// finished, still arrives whole.
TEST(Limits, ASenderBehindAHalfFrameThatStallsGivesUpAndSaysWhy) {
    TempDir dir;
    Daemon daemon(dir, {"--side-socket", "--dir", dir.path(), "--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg",
                        "cat > out; echo done"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink owner = daemon.attach();
    Transcript saw;
    ASSERT_TRUE(receiveUntil(owner, saw, [](const Transcript& t) { return t.replayEnded; }));
    ByteBuffer halfFrame;
    appendFrameHeader(halfFrame, static_cast<std::uint8_t>(FrameType::input), 10);
    halfFrame.append(asBytes("abc"));
    owner.queueRaw(halfFrame.bytes());
    ASSERT_TRUE(owner.sendQueued(5000));

    CorvelRun stalled = runCorvel(dir, {"send", "s", "typed"});
    EXPECT_EQ(stalled.status, 1);
    EXPECT_EQ(stalled.errors, "corvel: 0 of 5 bytes reached session s: the attached client stopped in the middle of "
                              "a frame, and input from elsewhere goes in only between its frames\n");

    owner.queueRaw(asBytes("defghij"));
    ASSERT_TRUE(owner.sendQueued(5000));
    EXPECT_EQ(runCorvel(dir, {"send", "s", "later"}).status, 0);
    EXPECT_TRUE(eventually([&] { return readFile(dir.file("out")) == "abcdefghijlater"; })) << readFile(dir.file("out"));
}

}  // namespace
}  // namespace corvel::test
