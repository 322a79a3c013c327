// Flow: large pastes never hang the session, memory stays bounded whatever a client sends
// or fails to read, and every client sees one contiguous stretch of the output.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

constexpr std::size_t fourMiB = 4 * 1024 * 1024;

std::string randomText(std::size_t size) {
    std::mt19937 generator(42);
    std::uniform_int_distribution<int> letter('!', '~');
    std::string text(size, ' ');
    for (char& c : text) c = static_cast<char>(letter(generator));
    return text;
}

// Sends `input` as one input frame while reading output, until `expected` bytes of live
// output have arrived.
std::string echoThrough(SessionLink& link, Transcript& transcript, const std::string& input,
                        std::size_t liveBefore) {
    link.queueInput(asBytes(input));
    EXPECT_TRUE(receiveUntil(
        link, transcript, [&](const Transcript& t) { return t.live.size() >= liveBefore + input.size(); },
        60000ms));
    return transcript.live.substr(liveBefore);
}

// History (1.5 MiB), the outbox limit (6 MiB), the input queue and the program itself (about
// 1 MiB): well below what gathering a large frame's payload would take.
constexpr long memoryBoundKiB = 12 * 1024;

TEST(Flow, ALargePasteIntoCatComesBackWholeInPipeMode) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/cat"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.replayEnded; }));
    std::string input = randomText(fourMiB);
    EXPECT_TRUE(echoThrough(link, transcript, input, 0) == input);
}

TEST(Flow, ALargePasteIntoARawTerminalComesBackWhole) {
    TempDir dir;
    std::string shell = dir.script("rawcat", "stty raw -echo; echo READY; exec cat");
    Daemon daemon(dir, {"--shell", shell, "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) {
        return t.all().find("READY\n") != std::string::npos && t.replayEnded;
    }));
    std::size_t before = transcript.live.size();
    std::string input = randomText(fourMiB);
    EXPECT_TRUE(echoThrough(link, transcript, input, before) == input);
}

TEST(Flow, FramesBehindALargeInputActAfterIt) {
    TempDir dir;
    // Reports the size after the first 4 KiB of input, while the rest still waits in the
    // daemon, and again once all of it is read and the size has changed.
    std::string shell = dir.script("sizes",
        "stty raw -echo; echo READY; head -c 4096 >/dev/null; stty size; "
        "head -c 1044480 >/dev/null; while [ \"$(stty size)\" = '24 80' ]; do sleep 0.01; done; "
        "stty size; exec sleep 30");
    Daemon daemon(dir, {"--shell", shell, "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntilText(link, transcript, "READY"));
    link.queueInput(asBytes(std::string(1024 * 1024, 'i')));
    link.queueResize(30, 100);
    ASSERT_TRUE(receiveUntilText(link, transcript, "30 100", 30000ms)) << transcript.all();
    EXPECT_NE(transcript.all().find("24 80"), std::string::npos) << transcript.all();
    EXPECT_LT(transcript.all().find("24 80"), transcript.all().find("30 100"));
}

// The input payloads among the first `handed` bytes of a client's stream.
std::string inputWithin(const ByteBuffer& stream, std::size_t handed) {
    FrameDecoder decoder;
    Bytes rest = stream.bytes().first(handed);
    std::string input;
    while (std::optional<FramePiece> piece = decoder.next(rest)) {
        if (static_cast<FrameType>(piece->type) == FrameType::input) input.append(reinterpret_cast<const char*>(piece->bytes.data()), piece->bytes.size());
    }
    return input;
}

// A client pastes into a program that is not reading yet, and a newer client takes over while
// part of the paste still waits in the old client's socket.
TEST(Flow, ATakeoverDeliversTheDisplacedClientsInputWholeBeforeTheNewcomers) {
    TempDir dir;
    Daemon daemon(dir, {"--dir", dir.path(), "--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg",
                        "while [ ! -e go ]; do sleep 0.02; done; exec cat > out"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink old = daemon.attach();
    Transcript oldTranscript;
    ASSERT_TRUE(receiveUntil(old, oldTranscript, [](const Transcript& t) { return t.replayEnded; }));
    // More than the pipe and the daemon's input queue hold, so the rest stays in the socket;
    // the terminate frame among it belongs to a client that will no longer own the session.
    ByteBuffer stream;
    std::string paste = randomText(380 * 1024);
    for (std::size_t at = 0; at < paste.size(); at += 4000) stream.append(frame(FrameType::input, asBytes(paste.substr(at, 4000))).bytes());
    stream.append(frame(FrameType::terminate, {}).bytes());
    stream.append(frame(FrameType::input, asBytes("TAIL\n")).bytes());
    old.queueRaw(stream.bytes());
    // Hand the socket what it takes, until it takes no more: past the pipe and the queue, and
    // then nothing for half a second.
    std::size_t left = old.queuedBytes();
    auto sent = [&] { return stream.size() - old.queuedBytes(); };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int still = 0; (still < 5 || sent() < 330u * 1024) && old.hasQueuedBytes() &&
                        std::chrono::steady_clock::now() < deadline;) {
        old.flush();
        pollfd entry{old.fd(), POLLOUT, 0};
        ::poll(&entry, 1, 100);
        still = old.queuedBytes() == left ? still + 1 : 0;
        left = old.queuedBytes();
    }
    std::string handed = inputWithin(stream, stream.size() - old.queuedBytes());

    SessionLink newer = daemon.attach();
    Transcript newerTranscript;
    ASSERT_TRUE(receiveUntil(newer, newerTranscript, [](const Transcript& t) { return t.replayEnded; }));
    EXPECT_TRUE(receiveUntil(old, oldTranscript, [](const Transcript& t) { return t.closed; }));
    newer.queueInput(asBytes("FROM-B\n"));
    ASSERT_TRUE(newer.sendQueued(5000));
    std::ofstream(dir.file("go")) << "";

    std::string expected = handed + "FROM-B\n";
    eventually([&] { return readFile(dir.file("out")).size() >= expected.size(); }, 20000ms);
    std::string received = readFile(dir.file("out"));
    EXPECT_GT(handed.size(), 330u * 1024) << "the paste should fill the pipe and the input queue";
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "first difference at byte "
        << std::mismatch(received.begin(), received.end(), expected.begin(), expected.end()).first - received.begin();
    EXPECT_TRUE(daemon.process().running());
}

TEST(Flow, AClientThatSendsAndNeverReadsDoesNotGrowTheDaemon) {
    if (sanitized()) GTEST_SKIP() << "resident size means nothing under AddressSanitizer";
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/cat"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    link.queueInput(asBytes(randomText(fourMiB)));
    // Write what the daemon takes for a while; never read.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (link.hasQueuedBytes() && std::chrono::steady_clock::now() < deadline) {
        if (!link.flush()) break;
        pollfd entry{link.fd(), POLLOUT, 0};
        ::poll(&entry, 1, 50);
    }
    long peakKiB = memoryKiB(daemon.process().pid(), "VmHWM");
    EXPECT_GT(peakKiB, 0) << "the peak memory cannot be read";
    EXPECT_LT(peakKiB, memoryBoundKiB);
    EXPECT_TRUE(daemon.process().running());
}

TEST(Flow, AFourGigabyteFrameSentSlowlyKeepsMemoryBounded) {
    if (sanitized()) GTEST_SKIP() << "resident size means nothing under AddressSanitizer";
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/sh", "--arg", "-c", "--arg", "cat >/dev/null"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    ByteBuffer header;
    appendFrameHeader(header, static_cast<std::uint8_t>(FrameType::input), 0xffffffffu);
    link.queueRaw(header.bytes());
    std::string chunk(256 * 1024, 'z');
    for (int i = 0; i < 256; ++i) {  // 64 MiB of the announced 4 GiB
        link.queueRaw(asBytes(chunk));
        ASSERT_TRUE(link.sendQueued(10000));
    }
    long peakKiB = memoryKiB(daemon.process().pid(), "VmHWM");
    EXPECT_GT(peakKiB, 0) << "the peak memory cannot be read";
    EXPECT_LT(peakKiB, memoryBoundKiB);
    EXPECT_TRUE(daemon.process().running());
}

TEST(Flow, EveryClientSeesOneContiguousStretchWhileClientsComeAndGo) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/usr/bin/seq", "--arg", "1", "--arg", "inf"});
    ASSERT_TRUE(daemon.waitReady());
    for (int cycle = 0; cycle < 60; ++cycle) {
        SessionLink link = daemon.attach();
        Transcript transcript;
        std::size_t wanted = static_cast<std::size_t>(cycle % 5) * 50'000 + 4096;
        bool complete = receiveUntil(link, transcript, [&](const Transcript& t) {
            return t.replayEnded && t.live.size() >= wanted;
        }, 10000ms);
        // A client that cannot keep up with the flood (a loaded machine) is dropped; what it
        // received up to then must still be contiguous.
        ASSERT_TRUE(complete || transcript.closed) << "cycle " << cycle;
        if (complete || transcript.all().size() > 100) {
            EXPECT_TRUE(contiguousNumbers(transcript.all())) << "cycle " << cycle;
        }
    }
}

TEST(Flow, AClientThatStopsReadingIsDroppedAndTheNextGetsTheReplay) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/usr/bin/seq", "--arg", "1", "--arg", "inf"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink idle = daemon.attach();
    // Once dropped, the client reads what its socket buffer held (the queue was discarded,
    // so its last frame is cut short) and then end of file.
    Transcript idleTranscript;
    ASSERT_TRUE(eventually([&] {
        pollfd entry{idle.fd(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP);
    }, 30000ms)) << "the idle client was never dropped";
    receiveUntil(idle, idleTranscript, [](const Transcript&) { return false; }, 10000ms);
    EXPECT_TRUE(idleTranscript.closed);
    EXPECT_TRUE(daemon.process().running());

    SessionLink next = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntil(next, transcript, [](const Transcript& t) { return t.replayEnded; }));
    EXPECT_EQ(transcript.replay.size(), 1'572'864u);
    EXPECT_TRUE(contiguousNumbers(transcript.replay));
}

}  // namespace
}  // namespace corvel::test
