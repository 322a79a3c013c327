#include "link/client_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "system/io.h"

namespace corvel {
namespace {

// The daemon's side of a real socket pair as the attached client, and the peer a test reads.
class OutboxTest : public testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        link_.client = ends[0];
        peer_.reset(ends[1]);
        // Without this, a send into a full socket would block for good, since the same thread has
        // to do the reading.
        setNonBlocking(link_.client, true);
    }
    // A descriptor may by now be the current client, among the departing ones or held in noticed,
    // so the three places are emptied in turn. peer_ closes itself.
    void TearDown() override {
        dropClient(link_);
        closeDepartingClients(link_);
        if (link_.noticed) ::close(link_.noticed->fd);
    }

    // Fills the socket until it takes not even one more byte.
    void fillSocket() {
        std::vector<std::uint8_t> block(65'536, 'f');
        // Falling sizes close the gaps: a socket that refuses a large block may still take a
        // smaller one. It counts as full once a single byte is refused.
        for (std::size_t size : {std::size_t{65'536}, std::size_t{4'096}, std::size_t{1}}) {
            while (::send(link_.client, block.data(), size, MSG_NOSIGNAL) > 0) {
            }
            // EAGAIN tells a full socket from a broken one.
            ASSERT_EQ(errno, EAGAIN);
        }
    }

    // Returns 0 when nothing is waiting, and also at the end of the stream or on an error. The
    // callers take 0 as the moment to flush again.
    std::size_t drainPeer(ByteBuffer& into) {
        std::vector<std::uint8_t> buffer(65'536);
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::recv(peer_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) return total;
            into.append(Bytes(buffer.data(), static_cast<std::size_t>(n)));
            total += static_cast<std::size_t>(n);
        }
    }

    ClientLink link_;
    OwnedFd peer_;
};

TEST_F(OutboxTest, PartialWritesResumeAtTheFirstUnwrittenByte) {
    ByteBuffer expected;
    std::vector<std::uint8_t> payload(300'000);
    for (int round = 0; round < 8; ++round) {
        // The value depends on position and round (round 1 starts 1, 8, 15), so lost, repeated or
        // swapped bytes show in the comparison.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + round);
        sendFrame(link_, FrameType::output, payload);
        expected.append(frame(FrameType::output, payload).bytes());
    }
    ASSERT_GE(link_.client, 0);
    EXPECT_GT(link_.outbox.size(), 0u) << "the socket should not take 2.4 MB at once";
    ByteBuffer received;
    while (received.size() < expected.size()) {
        // Flushing waits until the peer has been emptied, which gives the socket room for more.
        if (drainPeer(received) == 0) {
            ASSERT_TRUE(flushOutbox(link_));
        }
    }
    EXPECT_TRUE(link_.outbox.empty());
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(std::equal(received.data(), received.data() + received.size(), expected.data()));
}

TEST_F(OutboxTest, FramesSentTogetherArriveWholeAndInOrder) {
    // More frames than one write carries, one of them empty, on a socket too small to take
    // them all: the write stops inside a frame and the outbox resumes from there.
    int small = 4'096;
    ASSERT_EQ(::setsockopt(link_.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<Bytes> views;
    ByteBuffer expected;
    for (std::size_t size : {4'096, 0, 1, 12'288, 4'095, 7, 4'096, 4'096, 100, 65'536, 3}) {
        payloads.emplace_back(size);
        for (std::size_t i = 0; i < size; ++i) payloads.back()[i] = static_cast<std::uint8_t>(i * 13 + payloads.size());
    }
    for (const auto& payload : payloads) {
        views.emplace_back(payload);
        expected.append(frame(FrameType::output, payload).bytes());
    }
    // Keeps the test meaningful: if the batch size is raised to eleven or more, this fails and the
    // list of sizes must grow.
    ASSERT_GT(views.size(), maxBatchedFrames);
    sendFrames(link_, FrameType::output, views);
    ASSERT_GE(link_.client, 0);
    EXPECT_GT(link_.outbox.size(), 0u);
    ByteBuffer received;
    while (received.size() < expected.size()) {
        if (drainPeer(received) == 0) {
            ASSERT_TRUE(flushOutbox(link_));
        }
    }
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(std::equal(received.data(), received.data() + received.size(), expected.data()));
}

TEST_F(OutboxTest, AClientIsDroppedOnlyWhenMoreThanTheLimitStaysQueued) {
    fillSocket();
    // The limit counts headers too, so this payload makes a frame of exactly outboxLimit bytes.
    // The socket is already full, so the whole frame stays queued.
    std::vector<std::uint8_t> payload(outboxLimit - frameHeaderSize, 'x');
    sendFrame(link_, FrameType::output, payload);
    EXPECT_GE(link_.client, 0) << "exactly the limit is still allowed";
    EXPECT_EQ(link_.outbox.size(), outboxLimit);
    // One byte of payload plus its header passes the limit; the client is dropped and its queue
    // emptied.
    sendFrame(link_, FrameType::output, asBytes("y"));
    EXPECT_EQ(link_.client, -1);
    EXPECT_TRUE(link_.outbox.empty());
}

// A client that asked for notices and is cut off in the middle of a frame still reads whole
// frames: the rest of that frame, then the notice, then the end.
TEST_F(OutboxTest, AClientCutOffMidFrameGetsTheRestOfItThenItsNotice) {
    link_.extensions = {std::string(extension::notices)};
    std::vector<std::uint8_t> payload(300'000, 'p');
    ByteBuffer received;
    for (int i = 0; i < 3; ++i) sendFrame(link_, FrameType::output, payload);
    drainPeer(received);
    ASSERT_TRUE(flushOutbox(link_));  // fills the socket again, most likely mid-frame
    retireClient(link_, Retirement::replaced);
    ASSERT_TRUE(link_.noticed);
    // The reason is settled after the client was retired, and it is this reason, detached, that
    // the notice must carry.
    decideNotice(link_, NoticeReason::detached);
    // The peer has to be drained between calls, or the rest of the frame and the notice would find
    // no room.
    while (link_.noticed) {
        drainPeer(received);
        serveNoticedClient(link_);
    }
    drainPeer(received);

    FrameAssembler frames;
    frames.feed(received.bytes());
    std::vector<Frame> all;
    while (std::optional<Frame> frame = frames.next()) all.push_back(std::move(*frame));
    ASSERT_GE(all.size(), 2u);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].kind(), FrameType::output);
        EXPECT_EQ(all[i].payload.size(), payload.size());
    }
    EXPECT_EQ(all.back().kind(), FrameType::notice);
    EXPECT_EQ(all.back().payload.text(), std::string(1, static_cast<char>(NoticeReason::detached)));
    char byte = 0;
    // A result of 0 is the end of the stream; an open but idle socket would give -1 here.
    EXPECT_EQ(::recv(peer_.get(), &byte, 1, MSG_DONTWAIT), 0) << "the socket is shut after the notice";
}

// A client that asked to catch up and falls past the limit keeps the rest of the frame it
// was in the middle of and its other frames; the output not started is counted, as is what
// comes while it skips, and it is told exactly that once it goes on.
TEST_F(OutboxTest, AClientThatCatchesUpSkipsOnlyOutputNotStarted) {
    link_.extensions = {std::string(extension::catchUp)};
    std::vector<std::uint8_t> payload(300'000, 'p');
    std::size_t sent = 0;
    ByteBuffer received;
    for (int i = 0; i < 3; ++i, sent += payload.size()) sendFrame(link_, FrameType::output, payload);
    drainPeer(received);
    ASSERT_TRUE(flushOutbox(link_));  // fills the socket again, most likely mid-frame
    postFrame(link_, FrameType::welcome, asBytes("catch-up"));
    while (!link_.skipping) {
        sendFrame(link_, FrameType::output, payload);
        sent += payload.size();
    }
    EXPECT_GE(link_.client, 0);
    EXPECT_LT(link_.outbox.size(), payload.size() + 64) << "only the frame in progress and the welcome stay";
    sendFrame(link_, FrameType::errorOutput, asBytes("err"));
    sendFrame(link_, FrameType::output, payload);  // counted, not queued
    sent += payload.size();
    while (!link_.outbox.empty()) {
        drainPeer(received);
        ASSERT_TRUE(flushOutbox(link_));
    }
    link_.clientFull = false;
    ASSERT_TRUE(mayResumeOutput(link_));
    resumeOutput(link_, asBytes("\x1b[?25l"));
    drainPeer(received);

    FrameAssembler frames;
    frames.feed(received.bytes());
    std::size_t shown = 0;
    std::vector<FrameType> kinds;
    std::optional<SkippedOutput> skipped;
    std::optional<Frame> last;
    while (std::optional<Frame> frame = frames.next()) {
        kinds.push_back(frame->kind());
        if (frame->kind() == FrameType::output) {
            EXPECT_EQ(frame->payload.size(), payload.size()) << "a frame cut short";
            shown += frame->payload.size();
        }
        last = std::move(frame);
    }
    ASSERT_TRUE(last && last->kind() == FrameType::skipped);
    skipped = decodeSkipped(last->payload.bytes());
    ASSERT_TRUE(skipped);
    EXPECT_EQ(shown + skipped->outputBytes, sent);
    EXPECT_EQ(skipped->errorBytes, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(skipped->sequences.data()), skipped->sequences.size()),
              "\x1b[?25l");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), FrameType::welcome), 1);
    EXPECT_FALSE(link_.skipping);
}

TEST_F(OutboxTest, AClosedPeerIsDroppedWithoutSigpipe) {
    peer_.reset();
    // The write must fail as an ordinary error, upon which the link drops the client.
    sendFrame(link_, FrameType::output, asBytes("to nobody"));  // SIGPIPE would end the test
    EXPECT_EQ(link_.client, -1);
    EXPECT_TRUE(link_.outbox.empty());
}

TEST_F(OutboxTest, WithoutAClientNothingIsQueued) {
    dropClient(link_);
    dropClient(link_);  // a second drop changes nothing
    sendFrame(link_, FrameType::output, asBytes("lost"));
    EXPECT_TRUE(link_.outbox.empty());
    // With no client and nothing queued, a flush still reports success.
    EXPECT_TRUE(flushOutbox(link_));
}

}  // namespace
}  // namespace corvel
