#include "session/program_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "session/session_fixture.h"

namespace corvel::test {
namespace {

class ProgramOutputTest : public SessionFixture {
protected:
    void TearDown() override {
        for (int& fd : childInput_) {
            if (fd >= 0) ::close(fd);
        }
        SessionFixture::TearDown();
    }

    void pass(FrameType stream, const std::vector<std::string>& texts) {
        std::vector<Bytes> reads;
        for (const std::string& text : texts) reads.push_back(asBytes(text));
        passOutputOn(session_, {.stream = stream, .reads = reads});
    }

    // What the session wrote to the program's input.
    std::string childReceived() {
        std::string received;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(childInput_[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
        return received;
    }

    void giveChildAnInput() {
        ASSERT_EQ(::pipe(childInput_), 0);
        setNonBlocking(childInput_[0], true);
        setNonBlocking(childInput_[1], true);
        session_.child.writeFD = childInput_[1];
    }

    int childInput_[2] = {-1, -1};
};

// Every read of a pass is counted, followed for its modes and title, kept for replays and
// sent, one frame per read, to the attached client and to each watcher.
TEST_F(ProgramOutputTest, EachReadReachesEveryConsumer) {
    int owner = connect(session_.link);
    int watcher = connect(addWatcher().link);
    std::vector<std::string> reads{"ab", "\x1b]2;T\x07", "c"};
    pass(FrameType::output, reads);

    EXPECT_EQ(session_.outputTotal, 9u);
    EXPECT_EQ(session_.currentModes.title(), "T");
    EXPECT_EQ(session_.history.contents().text(), "ab\x1b]2;T\x07" "c");
    EXPECT_TRUE(session_.errorHistory.empty());
    for (int peer : {owner, watcher}) {
        ClientLink& link = peer == owner ? session_.link : session_.side.clients.front().link;
        std::vector<Frame> received = framesAt(peer, link);
        EXPECT_EQ(kinds(received), std::vector<FrameType>(3, FrameType::output));
        EXPECT_EQ(payloads(received), reads);
    }
}

// Standard error is kept apart from the output's history and count, and reaches the readers
// as errorOutput.
TEST_F(ProgramOutputTest, StandardErrorHasAHistoryOfItsOwn) {
    session_.pipeMode = true;
    int owner = connect(session_.link);
    int watcher = connect(addWatcher().link);
    pass(FrameType::errorOutput, {"oops\n"});

    EXPECT_EQ(session_.errorHistory.contents().text(), "oops\n");
    EXPECT_TRUE(session_.history.empty());
    EXPECT_EQ(session_.outputTotal, 0u);
    for (int peer : {owner, watcher}) {
        ClientLink& link = peer == owner ? session_.link : session_.side.clients.front().link;
        std::vector<Frame> received = framesAt(peer, link);
        EXPECT_EQ(kinds(received), std::vector<FrameType>{FrameType::errorOutput});
        EXPECT_EQ(payloads(received), std::vector<std::string>{"oops\n"});
    }
}

// With nobody attached, each read's queries are answered from the modes as that read left
// them, though the pass read on before answering any: the answer tells the program what its
// own output had set when it asked.
TEST_F(ProgramOutputTest, QueriesAreAnsweredFromTheModesTheirReadLeft) {
    giveChildAnInput();
    session_.answerQueries = true;
    session_.currentModes.collectQueries();
    pass(FrameType::output, {"\x1b[?1h\x1b[?1$p", "\x1b[?1l\x1b[?1$p"});
    EXPECT_EQ(childReceived(), "\x1b[?1;1$y\x1b[?1;2$y");
}

// An attached terminal answers for itself: the session stays silent.
TEST_F(ProgramOutputTest, NoQueryIsAnsweredWhileATerminalIsAttached) {
    giveChildAnInput();
    session_.answerQueries = true;
    session_.currentModes.collectQueries();
    connect(session_.link);
    pass(FrameType::output, {"\x1b[c", "\x1b[?1$p"});
    EXPECT_EQ(childReceived(), "");
}

// The bytes the history pushes out set the modes where the next replay begins.
TEST_F(ProgramOutputTest, TheModesWhereTheHistoryBeginsFollowWhatItDrops) {
    pass(FrameType::output, {"\x1b[?1049h", std::string(historyLimit - 4, 'x'), "\x1b[?25l"});
    EXPECT_EQ(session_.history.size(), historyLimit);
    EXPECT_EQ(session_.historyStartModes.modes().alternateScreen, 1049);
    EXPECT_FALSE(session_.currentModes.modes().cursorVisible);
    EXPECT_TRUE(session_.historyStartModes.modes().cursorVisible);
}

}  // namespace
}  // namespace corvel::test
