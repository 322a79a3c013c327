// Clients that fall too far behind a flood: one that asked for nothing is dropped as ever; one
// that asked to catch up skips ahead and is told how much it missed and the modes in force
// there; one that asked for lossless flow gets every byte while the program waits; and the
// side clients' queues together stay within their budget.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "e2e/harness.h"
#include "protocol/session_paths.h"

namespace corvel::test {
namespace {

const std::string programModes = "\x1b[?1049h\x1b[?25l";  // the alternate screen, no cursor

// "1\n2\n...count\n", as seq writes it.
std::string numbers(std::size_t count) {
    std::string text;
    for (std::size_t i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
    return text;
}

// A pipe session that sets the modes, waits for a line, then floods with `command`.
std::vector<std::string> modesThenFlood(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg",
                                       "printf '\\033[?1049h\\033[?25l'; read go; " + command, "--env",
                                       "PATH=/usr/bin:/bin"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

std::vector<std::string> numberFlood(std::size_t count, std::vector<std::string> extra = {}) {
    return modesThenFlood("seq 1 " + std::to_string(count), std::move(extra));
}

// What a client made of the stream it received: output frames must each go on where the one
// before ended, in `expected`, and a skipped frame moves on by its count.
struct Followed {
    std::size_t position = 0;
    bool contiguous = true;
    std::size_t skips = 0;
    std::string lastModes;
    bool resumedMidCharacter = false;  // output after a skip began with a UTF-8 continuation byte
    std::vector<std::uint8_t> types;
    std::optional<std::int32_t> exitStatus;
    bool closed = false;
};

// Reads until the exit status or the end of the connection, pausing `pauseMs` after each
// output frame (a slow reader); the first `from` bytes were received before.
Followed follow(SessionLink& link, const std::string& expected, int pauseMs, std::size_t from = 0,
                Milliseconds timeout = 120000ms) {
    Followed seen;
    seen.position = from;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!seen.exitStatus && std::chrono::steady_clock::now() < deadline) {
        LinkError error = LinkError::none;
        std::optional<Frame> frame = link.waitFrame(1000, &error);
        if (!frame) {
            seen.closed = error != LinkError::none && error != LinkError::timedOut;
            if (seen.closed) break;
            continue;
        }
        seen.types.push_back(frame->type);
        if (frame->kind() == FrameType::output) {
            bool afterSkip = !seen.types.empty() && seen.types.size() >= 2 &&
                             seen.types[seen.types.size() - 2] == static_cast<std::uint8_t>(FrameType::skipped);
            if (afterSkip && !frame->payload.empty() && (frame->payload[0] & 0xc0) == 0x80) seen.resumedMidCharacter = true;
            seen.contiguous = seen.contiguous && expected.compare(seen.position, frame->payload.size(),
                                                                  std::string(frame->payload.text())) == 0;
            seen.position += frame->payload.size();
            if (pauseMs > 0) std::this_thread::sleep_for(Milliseconds(pauseMs));
        } else if (frame->kind() == FrameType::skipped) {
            std::optional<SkippedOutput> skipped = decodeSkipped(frame->payload.bytes());
            if (!skipped) continue;
            ++seen.skips;
            seen.position += skipped->outputBytes;
            seen.lastModes.assign(reinterpret_cast<const char*>(skipped->sequences.data()), skipped->sequences.size());
        } else if (frame->kind() == FrameType::exitStatus && frame->payload.size() == 4) {
            seen.exitStatus = static_cast<std::int32_t>(readU32BigEndian(frame->payload.data()));
        }
    }
    return seen;
}

// The client has said what it wants and let the flood go; it reads nothing yet.
void askAndStart(SessionLink& link, const std::vector<std::string>& names) {
    if (!names.empty()) link.queueFrame(FrameType::hello, namesPayload(names).bytes());
    link.queueInput(asBytes("go\n"));
    ASSERT_TRUE(link.sendQueued(5000));
}

bool programEnded(const Daemon& daemon) { return readStatusFile(daemon.statusPath()).contains("exit"); }

// A client that asked to catch up outlives a flood it never read, or read slowly: every byte
// it received is where it belongs in the output, what it missed is counted exactly, and the
// modes it is given are those in force where the output went on.
TEST(CatchUp, AClientTooFarBehindSkipsAheadToTheModesInForce) {
    // About 31 and 34 MiB, far past the outbox limit: numbers, and two-byte characters
    // written in bursts that each end in the middle of one, with a pause after each.
    constexpr std::size_t count = 4'000'000;
    const std::string numbered = programModes + numbers(count);
    std::string accented = programModes;
    for (std::size_t i = 0; i < 12'000'001; ++i) accented += "\xc3\xa9\n";
    const std::string seq = "seq 1 " + std::to_string(count);
    const std::string bursts = "printf '\\303'; i=0; while [ $i -lt 60 ]; do printf '\\251\\n'; "
                               "yes \xc3\xa9 | head -c 599997; printf '\\303'; sleep 0.02; i=$((i+1)); done; "
                               "printf '\\251\\n'";
    struct Case {
        const std::string& command;
        const std::string& expected;
        int pauseMs;  // after each output frame
    };
    for (const auto& [command, expected, pauseMs] :
         {Case{seq, numbered, 0}, Case{seq, numbered, 3}, Case{bursts, accented, 0}, Case{bursts, accented, 10}}) {
        SCOPED_TRACE(command + ", pause after each frame: " + std::to_string(pauseMs) + " ms");
        TempDir dir;
        Daemon daemon(dir, modesThenFlood(command, {"--keep-exited"}));
        ASSERT_TRUE(daemon.waitReady());
        SessionLink link = daemon.attach();
        askAndStart(link, {"catch-up"});
        // A client that does not read at all is behind for the whole flood.
        if (pauseMs == 0) {
            ASSERT_TRUE(eventually([&] { return programEnded(daemon); }, 120000ms));
        }
        Followed seen = follow(link, expected, pauseMs);
        EXPECT_FALSE(seen.closed);
        EXPECT_EQ(seen.exitStatus, std::optional<std::int32_t>(0));
        EXPECT_TRUE(seen.contiguous);
        EXPECT_FALSE(seen.resumedMidCharacter);
        EXPECT_EQ(seen.position, expected.size()) << "received and skipped bytes add up to the output";
        if (pauseMs == 0) {
            EXPECT_GE(seen.skips, 1u);
        }
        if (seen.skips > 0) {
            EXPECT_NE(seen.lastModes.find("\x1b[?1049h"), std::string::npos);
            EXPECT_NE(seen.lastModes.find("\x1b[?25l"), std::string::npos);
        }
    }
}

// Asking for nothing, or only for notices, a client is dropped past the limit exactly as
// before: the whole frames it received are the output's start, and no frame of the catch-up
// extension ever comes.
TEST(CatchUp, AClientThatDidNotAskIsDroppedPastTheLimitAsBefore) {
    constexpr std::size_t count = 4'000'000;
    const std::string expected = programModes + numbers(count);
    struct Case {
        std::vector<std::string> names;
        std::vector<std::uint8_t> extensionFrames;
    };
    const std::uint8_t welcome = static_cast<std::uint8_t>(FrameType::welcome);
    const std::uint8_t notice = static_cast<std::uint8_t>(FrameType::notice);
    for (const Case& c : {Case{{}, {}}, Case{{"notices"}, {welcome, notice}}}) {
        SCOPED_TRACE(c.names.empty() ? "no hello" : c.names[0]);
        TempDir dir;
        Daemon daemon(dir, numberFlood(count, {"--keep-exited"}));
        ASSERT_TRUE(daemon.waitReady());
        SessionLink link = daemon.attach();
        askAndStart(link, c.names);
        // The whole flood goes by unread; a kept session waits for its exit status to be read.
        ASSERT_TRUE(eventually([&] { return programEnded(daemon); }, 120000ms));
        Followed seen = follow(link, expected, 0, 0, 30000ms);
        EXPECT_TRUE(seen.closed);
        EXPECT_FALSE(seen.exitStatus);
        EXPECT_TRUE(seen.contiguous);
        std::vector<std::uint8_t> extensionFrames;
        for (std::uint8_t type : seen.types) {
            if (type >= 64) extensionFrames.push_back(type);
            EXPECT_TRUE(type == 1 || type == 8 || type >= 64) << "frame " << int(type);
        }
        EXPECT_EQ(extensionFrames, c.extensionFrames);
    }
}

// A reader that asked for lossless flow and reads slowly gets every byte of a numbered
// flood, whether it is the attached client or a watcher.
TEST(CatchUp, ALosslessReaderThatReadsSlowlyGetsEveryByte) {
    constexpr std::size_t count = 1'500'000;  // about 10.4 MiB
    const std::string expected = programModes + numbers(count);
    for (bool watcher : {false, true}) {
        SCOPED_TRACE(watcher ? "a watcher" : "the attached client");
        TempDir dir;
        Daemon daemon(dir, numberFlood(count, {"--side-socket", "--keep-exited"}));
        ASSERT_TRUE(daemon.waitReady());
        SessionLink owner = daemon.attach();
        std::optional<SessionLink> side;
        if (watcher) {
            Transcript ownerSaw;  // the modes are in the history before the watcher comes
            ASSERT_TRUE(receiveUntilText(owner, ownerSaw, programModes));
            LinkError error;
            side = SessionLink::connect(sidePathFor(daemon.socketPath()), &error);
            ASSERT_TRUE(side);
            side->queueFrame(FrameType::hello, namesPayload({"watch", "lossless"}).bytes());
            ASSERT_TRUE(side->sendQueued(5000));
            Transcript welcomed;
            ASSERT_TRUE(receiveUntil(*side, welcomed, [](const Transcript& t) {
                return std::find(t.types.begin(), t.types.end(), 65) != t.types.end();
            }));
            EXPECT_EQ(welcomed.replay, programModes);
            askAndStart(owner, {});
            owner.closeWriting();  // the owner leaves; the watcher alone reads the output
        } else {
            askAndStart(owner, {"lossless"});
        }
        SessionLink& reader = watcher ? *side : owner;
        Followed seen = follow(reader, expected, 10, watcher ? programModes.size() : 0);
        EXPECT_FALSE(seen.closed);
        EXPECT_EQ(seen.exitStatus, std::optional<std::int32_t>(0));
        EXPECT_TRUE(seen.contiguous);
        EXPECT_EQ(seen.skips, 0u);
        EXPECT_EQ(seen.position, expected.size());
    }
}

// Fifteen watchers and the attached client stop reading during an 80 MB flood: the side
// clients' queues together stay within their budget, so the daemon stays small; a watcher that
// asked to catch up is skipped ahead and still there, the others are dropped.
TEST(CatchUp, StalledWatchersShareOneBudget) {
    constexpr std::size_t floodBytes = 80'000'000;
    TempDir dir;
    Daemon daemon(dir, {"--side-socket", "--pipe", "--keep-exited", "--exec", "/bin/sh", "--arg", "-c", "--arg",
                        "read go; head -c " + std::to_string(floodBytes) + " /dev/zero | tr '\\0' a", "--env",
                        "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    std::vector<SessionLink> watchers;
    for (int i = 0; i < 15; ++i) {
        LinkError error;
        std::optional<SessionLink> link = SessionLink::connect(sidePathFor(daemon.socketPath()), &error);
        ASSERT_TRUE(link);
        int smallest = 4096;
        ::setsockopt(link->fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        std::vector<std::string> names{"watch"};
        if (i % 3 == 0) names.emplace_back("catch-up");
        link->queueFrame(FrameType::hello, namesPayload(names).bytes());
        ASSERT_TRUE(link->sendQueued(5000));
        watchers.push_back(std::move(*link));
    }
    ASSERT_TRUE(eventually([&] { return readStatusFile(daemon.statusPath()).value("watchers", 0) == 15; }));
    SessionLink owner = daemon.attach();
    askAndStart(owner, {});
    ASSERT_TRUE(eventually([&] { return programEnded(daemon); }, 120000ms));
    if (!sanitized()) {
        // History (1.5 MiB), the attached client's outbox (6 MiB), the side budget (8 MiB),
        // the queues' storage while they grow, and the daemon itself: 23 to 31 MiB measured.
        // Each watcher's own 6 MiB would be over 90 MiB.
        long peakKiB = memoryKiB(daemon.process().pid(), "VmHWM");
        EXPECT_GT(peakKiB, 0) << "the peak memory cannot be read";
        EXPECT_LT(peakKiB, 40 * 1024);
    }
    const std::string flood(floodBytes, 'a');
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        SCOPED_TRACE("watcher " + std::to_string(i));
        Followed seen = follow(watchers[i], flood, 0, 0, 60000ms);
        if (i % 3 == 0) {
            EXPECT_FALSE(seen.closed);
            EXPECT_GE(seen.skips, 1u);
            EXPECT_EQ(seen.position, floodBytes);
            EXPECT_EQ(seen.exitStatus, std::optional<std::int32_t>(0));
        } else {
            EXPECT_TRUE(seen.closed);
            EXPECT_LT(seen.position, floodBytes);
        }
        EXPECT_TRUE(seen.contiguous);
    }
}

}  // namespace
}  // namespace corvel::test
