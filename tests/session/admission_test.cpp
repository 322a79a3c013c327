#include "session/admission.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "session/program_output.h"
#include "session/side_door.h"
#include "session/session_fixture.h"

namespace corvel::test {
namespace {

class AdmissionTest : public SessionFixture {
protected:
    void TearDown() override {
        if (!session_.side.path.empty()) closeSideDoor(session_);
        SessionFixture::TearDown();
    }

    void output(FrameType stream, const std::string& text) {
        Bytes bytes = asBytes(text);
        passOutputOn(session_, {.stream = stream, .reads = std::span<const Bytes>(&bytes, 1)});
    }

    // A watcher that says `hello` on the real side socket, served as the loop serves it, and
    // what it receives up to its last answer of type `last`.
    std::vector<Frame> watch(const std::string& hello, FrameType last) {
        if (session_.side.path.empty()) {
            session_.files = DaemonFiles(directory_.file("s.sock"));
            openSideDoor(session_);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, session_.side.path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        watchers_.reset(fd);
        ByteBuffer said = frame(FrameType::hello, asBytes(hello));
        EXPECT_EQ(::send(fd, said.data(), said.size(), MSG_NOSIGNAL), static_cast<ssize_t>(said.size()));
        FrameAssembler frames;
        std::vector<Frame> received;
        auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.empty() || received.back().kind() != last) {
            if (std::chrono::steady_clock::now() > giveUpAt) {
                ADD_FAILURE() << "the watcher's answers did not come";
                break;
            }
            std::vector<pollfd> set;
            addSidePollEntries(session_, set);
            (void)::poll(set.data(), set.size(), 50);
            serveSideDoor(session_, set, false);
            std::uint8_t buffer[65'536];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                frames.feed(Bytes(buffer, static_cast<std::size_t>(n)));
            }
            while (std::optional<Frame> next = frames.next()) received.push_back(std::move(*next));
        }
        return received;
    }

    TempDir directory_;
    OwnedFd watchers_;
};

// Whatever the connection, the same replay and the same answers about it: a history that has
// wrapped past the sequence that hid the cursor, standard error kept, and the output count.
TEST_F(AdmissionTest, TheAttachedClientAndAWatcherAreSentTheSameReplayAndAnswers) {
    session_.pipeMode = true;
    output(FrameType::output, "\x1b[?25l");
    output(FrameType::output, std::string(historyLimit, 'x'));
    output(FrameType::errorOutput, "oops\n");
    int owner = connect(session_.link);
    sendReplay(session_, session_.link, Reader::owner);
    greet(session_, asBytes("modes\nerrors\noffsets"));
    std::vector<Frame> owners = framesAt(owner, session_.link);
    std::vector<Frame> watchers = watch("watch\nmodes\nerrors\noffsets", FrameType::replayOffset);

    std::vector<FrameType> expected{FrameType::output, FrameType::replayEnd,    FrameType::welcome,
                                    FrameType::modes,  FrameType::errorHistory, FrameType::replayOffset};
    ASSERT_EQ(kinds(owners), expected);
    ASSERT_EQ(kinds(watchers), expected);
    EXPECT_EQ(payloads(owners)[0], std::string(historyLimit, 'x'));
    EXPECT_EQ(payloads(owners)[2], "modes\nerrors\noffsets");
    EXPECT_EQ(payloads(watchers)[2], "watch\nmodes\nerrors\noffsets");
    EXPECT_EQ(owners[3].payload.text(), modesPayload(0, asBytes("\x1b[?25l")).text());
    EXPECT_EQ(payloads(owners)[4], "oops\n");
    EXPECT_EQ(owners[5].payload.text(), replayOffsetPayload(historyLimit + 6).text());
    for (std::size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(payloads(owners)[i], payloads(watchers)[i]) << "frame " << i;
}

// The attached client's answers are about the replay it was sent, however much output and
// however many watchers came since, and each goes once, behind the first welcome granting it.
TEST_F(AdmissionTest, AnswersStayWithTheConnectionTheyWereTakenFor) {
    output(FrameType::output, "abc");
    int owner = connect(session_.link);
    sendReplay(session_, session_.link, Reader::owner);
    output(FrameType::output, "def");
    std::vector<Frame> watchers = watch("watch\noffsets", FrameType::replayOffset);
    greet(session_, asBytes("offsets"));
    greet(session_, asBytes("offsets\nmodes"));
    greet(session_, asBytes("modes\noffsets"));

    std::vector<Frame> owners = framesAt(owner, session_.link);
    std::vector<FrameType> expected{FrameType::output,  FrameType::replayEnd,    FrameType::output,
                                    FrameType::welcome, FrameType::replayOffset, FrameType::welcome,
                                    FrameType::modes,   FrameType::welcome};
    ASSERT_EQ(kinds(owners), expected);
    EXPECT_EQ(payloads(owners)[0], "abc");
    EXPECT_EQ(payloads(owners)[2], "def");
    EXPECT_EQ(owners[4].payload.text(), replayOffsetPayload(3).text());
    EXPECT_EQ(owners[6].payload.text(), modesPayload(0, {}).text());
    ASSERT_EQ(watchers.size(), 4u);
    EXPECT_EQ(payloads(watchers)[0], "abcdef");
    EXPECT_EQ(watchers[3].payload.text(), replayOffsetPayload(6).text());
}

// A replaced client's answers leave with it: the newcomer is owed those of its own replay.
TEST_F(AdmissionTest, AReplacedClientsAnswersLeaveWithIt) {
    output(FrameType::output, "abc");
    connect(session_.link);
    sendReplay(session_, session_.link, Reader::owner);
    retireClient(session_.link, Retirement::replaced);
    closeDepartingClients(session_.link);
    EXPECT_FALSE(session_.link.owed.endOffset);
    output(FrameType::output, "de");
    int newcomer = connect(session_.link);
    sendReplay(session_, session_.link, Reader::owner);
    greet(session_, asBytes("offsets"));
    std::vector<Frame> received = framesAt(newcomer, session_.link);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(payloads(received)[0], "abcde");
    EXPECT_EQ(received[3].payload.text(), replayOffsetPayload(5).text());
}

// After an ended program's replay comes its status; a kept session may end once the attached
// client or a waiter has read it, never because a watcher looked on.
TEST_F(AdmissionTest, OnlyTheAttachedClientAndAWaiterReadTheExitStatus) {
    struct Case {
        Reader reader;
        bool reads;
    };
    for (Case c : {Case{Reader::owner, true}, Case{Reader::watcher, false}, Case{Reader::waiter, true}}) {
        SCOPED_TRACE(static_cast<int>(c.reader));
        Session& session = session_;
        session.exitStatusSent = false;
        session.child.exitCode = 3;
        ClientLink link;
        int peer = connect(link);
        if (c.reader == Reader::waiter) {
            sendExitStatus(session, link, c.reader);
        } else {
            sendReplay(session, link, c.reader);
        }
        std::vector<Frame> received = framesAt(peer, link);
        dropClient(link);
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().kind(), FrameType::exitStatus);
        EXPECT_EQ(received.back().payload.text(), exitStatusPayload(3).text());
        EXPECT_EQ(session.exitStatusSent, c.reads);
    }
}

TEST(GrantedAmong, KeepsTheOfferedNamesOnceInTheOrderAsked) {
    constexpr std::array<std::string_view, 3> offered{"modes", "errors", "offsets"};
    struct Case {
        std::vector<std::string> asked;
        std::vector<std::string> granted;
    };
    for (const Case& c : {Case{{}, {}},
                          Case{{"offsets", "modes"}, {"offsets", "modes"}},
                          Case{{"modes", "nonsense", "modes", "errors"}, {"modes", "errors"}},
                          Case{{"MODES", "mode", ""}, {}}}) {
        EXPECT_EQ(grantedAmong(c.asked, offered), c.granted);
    }
}

}  // namespace
}  // namespace corvel::test
