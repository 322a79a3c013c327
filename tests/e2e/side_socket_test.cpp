// The side socket: watchers, senders and waiters beside the attached client, never in its way.

#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "protocol/session_paths.h"

namespace corvel::test {
namespace {

std::vector<std::string> pipeProgram(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--side-socket", "--pipe", "--exec", "/bin/sh", "--arg", "-c",
                                       "--arg", script, "--env", "PATH=/usr/bin:/bin"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// A client of the side socket that has said what it came for (`names`, line-feed separated).
SessionLink sideClient(const Daemon& daemon, const std::string& names) {
    LinkError error;
    std::optional<SessionLink> link = SessionLink::connect(sidePathFor(daemon.socketPath()), &error);
    if (!link) {
        ADD_FAILURE() << "cannot reach the side socket: " << describe(error);
        std::abort();
    }
    if (!names.empty()) link->queueFrame(FrameType::hello, asBytes(names));
    return std::move(*link);
}

bool welcomed(SessionLink& link, Transcript& transcript) {
    return receiveUntil(link, transcript, [](const Transcript& t) {
        return std::find(t.types.begin(), t.types.end(), static_cast<std::uint8_t>(FrameType::welcome)) != t.types.end();
    });
}

long watchersInStatus(const Daemon& daemon) { return readStatusFile(daemon.statusPath()).value("watchers", -1L); }

// The owner types and both see it; what the watcher sends (a size, keys) acts on nothing, and
// the owner stays attached.
TEST(SideSocket, AWatcherSeesTheOwnersSessionAndChangesNothing) {
    TempDir dir;
    Daemon daemon(dir, {"--side-socket", "--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin", "--env", "PS1=$ "});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink owner = daemon.attach();
    owner.queueResize(30, 100);
    owner.queueInput(asBytes("echo BEFORE-WATCHER\n"));
    Transcript ownerSaw;
    ASSERT_TRUE(receiveUntilText(owner, ownerSaw, "BEFORE-WATCHER\r\n"));

    SessionLink watcher = sideClient(daemon, "watch");
    watcher.queueResize(10, 20);
    watcher.queueInput(asBytes("echo WATCHER-TYPED\n"));
    watcher.queueTerminate();
    Transcript watcherSaw;
    ASSERT_TRUE(welcomed(watcher, watcherSaw));
    EXPECT_NE(watcherSaw.replay.find("BEFORE-WATCHER"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return watchersInStatus(daemon) == 1; }));

    owner.queueInput(asBytes("stty size\n"));
    ASSERT_TRUE(receiveUntilText(owner, ownerSaw, "30 100\r\n")) << ownerSaw.all();
    ASSERT_TRUE(receiveUntilText(watcher, watcherSaw, "30 100\r\n")) << watcherSaw.all();
    EXPECT_EQ(ownerSaw.all().find("WATCHER-TYPED"), std::string::npos);
    EXPECT_FALSE(ownerSaw.closed);
    EXPECT_EQ(readStatusFile(daemon.statusPath())["attached"], true);

    // A client that asks for nothing never hears of it: the owner received only the basic frames.
    for (std::uint8_t type : ownerSaw.types) EXPECT_LT(type, 64);
}

// Bytes of the numbered flood every reader must receive whole, kept as a running digest.
struct Digest {
    std::uint64_t bytes = 0;
    std::uint64_t hash = 1469598103934665603ULL;
    void add(Bytes data) {
        for (std::uint8_t byte : data) hash = (hash ^ byte) * 1099511628211ULL;
        bytes += data.size();
    }
    bool operator==(const Digest&) const = default;
};

// Ten watchers of a flood, one of which reads nothing: it is dropped, and the owner and the
// nine others receive every byte. The program writes the flood in steps, each when the readers
// have the one before, so that no reader that does read can fall behind on a loaded machine.
TEST(SideSocket, AWatcherThatReadsNothingIsDroppedWhileTheOthersKeepEveryByte) {
    constexpr int steps = 20;
    constexpr int linesPerStep = 100'000;  // 20 steps: about 15 MB, far beyond what a stuck watcher may hold back
    TempDir dir;
    Daemon daemon(dir, pipeProgram("n=0; while read x; do seq $((n+1)) $((n+" + std::to_string(linesPerStep) +
                                   ")); n=$((n+" + std::to_string(linesPerStep) + ")); done"));
    ASSERT_TRUE(daemon.waitReady());
    Digest expected;
    std::vector<std::uint64_t> stepEnds;
    for (int i = 1; i <= steps * linesPerStep; ++i) {
        expected.add(asBytes(std::to_string(i) + "\n"));
        if (i % linesPerStep == 0) stepEnds.push_back(expected.bytes);
    }

    std::vector<SessionLink> readers;
    readers.push_back(daemon.attach());
    for (int i = 0; i < 9; ++i) readers.push_back(sideClient(daemon, "watch"));
    SessionLink stuck = sideClient(daemon, "watch");
    ASSERT_TRUE(stuck.sendQueued(5000));
    for (SessionLink& reader : readers) ASSERT_TRUE(reader.sendQueued(5000));
    ASSERT_TRUE(eventually([&] { return watchersInStatus(daemon) == 10; }));

    std::vector<Digest> received(readers.size());
    for (std::uint64_t stepEnd : stepEnds) {
        readers[0].queueInput(asBytes("\n"));
        auto deadline = std::chrono::steady_clock::now() + 60s;
        auto stepDone = [&] {
            return std::all_of(received.begin(), received.end(), [&](const Digest& d) { return d.bytes >= stepEnd; });
        };
        while (!stepDone()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood stalled";
            std::vector<pollfd> set;
            for (SessionLink& reader : readers) set.push_back({reader.fd(), POLLIN, 0});
            for (SessionLink& reader : readers) reader.flush();
            ::poll(set.data(), set.size(), 1000);
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (set[i].revents == 0) continue;
                ASSERT_EQ(readers[i].receive(), SessionLink::Received::someBytes) << "reader " << i << " was cut off";
                while (std::optional<Frame> frame = readers[i].nextFrame()) {
                    if (frame->kind() == FrameType::output) received[i].add(frame->payload.bytes());
                }
            }
        }
    }
    for (std::size_t i = 0; i < readers.size(); ++i) EXPECT_TRUE(received[i] == expected) << "reader " << i;

    // The stuck one got part of it and then the end, and is no longer counted.
    Transcript stuckSaw;
    EXPECT_FALSE(receiveUntil(stuck, stuckSaw, [](const Transcript&) { return false; }, 30s));
    EXPECT_TRUE(stuckSaw.closed);
    EXPECT_LT(stuckSaw.live.size(), expected.bytes);
    EXPECT_TRUE(eventually([&] { return watchersInStatus(daemon) == 9; }));
}

// A sender's frames arrive whole between the owner's, and a program that does not read holds
// them back without loss: everything arrives once it reads, and the sender then hears the end.
TEST(SideSocket, ASendersFramesArriveWholeAndNothingIsLostWhileTheProgramDoesNotRead) {
    TempDir dir;
    std::string go = dir.file("go");
    Daemon daemon(dir, pipeProgram("while [ ! -e " + go + " ]; do sleep 0.05; done; cat"));
    ASSERT_TRUE(daemon.waitReady());
    SessionLink owner = daemon.attach();
    SessionLink sender = sideClient(daemon, "send");
    Transcript senderSaw;
    ASSERT_TRUE(welcomed(sender, senderSaw));

    constexpr int frames = 24;  // 1.5 MiB: far more than the program's input queue and the sockets hold
    for (int i = 0; i < frames; ++i) {
        std::string payload = "<S" + std::to_string(i) + ":" + std::string(senderFrameLimit - 8, 'a') + ">";
        payload.resize(senderFrameLimit, '>');
        sender.queueInput(asBytes(payload));
    }
    for (int i = 0; i < 50; ++i) owner.queueInput(asBytes("[owner]"));
    // Some of it waits in the sender's own queue: the session took only what it can hold.
    ASSERT_FALSE(sender.sendQueued(200));
    ASSERT_TRUE(owner.sendQueued(5000));
    std::ofstream(go) << "";
    ASSERT_TRUE(sender.sendQueued(30000));
    sender.closeWriting();
    Transcript ended;
    EXPECT_TRUE(receiveUntil(sender, ended, [](const Transcript& t) { return t.closed; }, 30s));
    EXPECT_FALSE(ended.exitStatus);

    Transcript ownerSaw;
    std::size_t total = frames * senderFrameLimit + 50 * std::string("[owner]").size();
    ASSERT_TRUE(receiveUntil(owner, ownerSaw, [&](const Transcript& t) { return t.live.size() >= total; }, 60s))
        << ownerSaw.live.size();
    const std::string& out = ownerSaw.live;
    EXPECT_EQ(out.size(), total);
    for (int i = 0; i < frames; ++i) {
        std::size_t at = out.find("<S" + std::to_string(i) + ":");
        ASSERT_NE(at, std::string::npos) << i;
        std::string whole = out.substr(at, senderFrameLimit);
        EXPECT_EQ(whole.find("[owner]"), std::string::npos) << "frame " << i << " was cut";
        EXPECT_EQ(whole.back(), '>') << i;
    }
}

// A kept session's status is read by a waiter, never by a watcher: the session stays after a
// watcher saw the end, and goes once a waiter has it.
TEST(SideSocket, AKeptSessionIsReadByAWaiterAndNeverByAWatcher) {
    TempDir dir;
    Daemon daemon(dir, pipeProgram("read x; exit 6", {"--keep-exited"}));
    ASSERT_TRUE(daemon.waitReady());
    SessionLink early = sideClient(daemon, "wait");
    Transcript earlySaw;
    ASSERT_TRUE(welcomed(early, earlySaw));
    SessionLink watcher = sideClient(daemon, "watch");
    Transcript watcherSaw;
    ASSERT_TRUE(welcomed(watcher, watcherSaw));

    SessionLink sender = sideClient(daemon, "send");
    sender.queueInput(asBytes("\n"));
    ASSERT_TRUE(sender.sendQueued(5000));
    ASSERT_TRUE(receiveUntil(watcher, watcherSaw, [](const Transcript& t) { return t.exitStatus.has_value(); }));
    EXPECT_EQ(*watcherSaw.exitStatus, 6);
    ASSERT_TRUE(receiveUntil(early, earlySaw, [](const Transcript& t) { return t.exitStatus.has_value(); }));
    EXPECT_EQ(*earlySaw.exitStatus, 6);
    // The waiter read it: once it leaves, the session ends.
    { SessionLink gone = std::move(early); }
    EXPECT_EQ(daemon.process().waitExit(), 0);
    EXPECT_FALSE(fileExists(sidePathFor(daemon.socketPath())));

    TempDir second;
    Daemon kept(second, pipeProgram("exit 7", {"--keep-exited"}));
    ASSERT_TRUE(kept.waitReady());
    ASSERT_TRUE(eventually([&] { return readStatusFile(kept.statusPath()).contains("exit"); }));
    for (int i = 0; i < 2; ++i) {
        SessionLink look = sideClient(kept, "watch");
        Transcript saw;
        ASSERT_TRUE(welcomed(look, saw));
        EXPECT_EQ(saw.exitStatus, 7);
    }
    EXPECT_TRUE(kept.process().running());
    // A sender is refused: no "send" in its welcome, then how the session ended.
    SessionLink refused = sideClient(kept, "send");
    Transcript refusedSaw;
    ASSERT_TRUE(receiveUntil(refused, refusedSaw, [](const Transcript& t) { return t.closed; }));
    EXPECT_EQ(refusedSaw.exitStatus, 7);
    SessionLink late = sideClient(kept, "wait");
    Transcript lateSaw;
    ASSERT_TRUE(receiveUntil(late, lateSaw, [](const Transcript& t) { return t.exitStatus.has_value(); }));
    EXPECT_EQ(*lateSaw.exitStatus, 7);
    EXPECT_EQ(kept.process().waitExit(), 0);
}

// What the side socket turns away: a first frame that is not a hello naming one role, which
// is closed before any frame, and clients beyond the limit, which are told so in a notice.
TEST(SideSocket, ClientsThatSayNothingUsableOrComeBeyondTheLimitAreClosed) {
    TempDir dir;
    Daemon daemon(dir, pipeProgram("read x"));
    ASSERT_TRUE(daemon.waitReady());
    for (const char* names : {"watch\nsend", "modes", ""}) {
        SessionLink link = sideClient(daemon, names);
        if (std::string(names).empty()) link.queueInput(asBytes("x"));
        Transcript saw;
        EXPECT_TRUE(receiveUntil(link, saw, [](const Transcript& t) { return t.closed; })) << names;
        EXPECT_TRUE(saw.types.empty()) << names;
    }
    std::vector<SessionLink> present;
    for (std::size_t i = 0; i < sideClientLimit; ++i) {
        present.push_back(sideClient(daemon, "wait"));
        Transcript saw;
        ASSERT_TRUE(welcomed(present.back(), saw)) << i;
    }
    SessionLink beyond = sideClient(daemon, "watch");
    Transcript saw;
    EXPECT_TRUE(receiveUntil(beyond, saw, [](const Transcript& t) { return t.closed; }));
    EXPECT_EQ(saw.types, std::vector<std::uint8_t>{static_cast<std::uint8_t>(FrameType::notice)});
    EXPECT_EQ(saw.notice, NoticeReason::sideClientsFull);
    present.pop_back();
    EXPECT_TRUE(eventually([&] {
        SessionLink again = sideClient(daemon, "wait");
        Transcript answer;
        return welcomed(again, answer);
    }));
}

// Without the option the daemon makes no side socket and its status file names no watchers.
TEST(SideSocket, ADaemonWithoutTheOptionServesNone) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/cat"});
    ASSERT_TRUE(daemon.waitReady());
    EXPECT_FALSE(fileExists(sidePathFor(daemon.socketPath())));
    EXPECT_FALSE(readStatusFile(daemon.statusPath()).contains("watchers"));
}

}  // namespace
}  // namespace corvel::test
