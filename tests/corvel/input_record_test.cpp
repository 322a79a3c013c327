#include "corvel/input_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "corvel/corvel_runner.h"
#include "protocol/frame.h"
#include "protocol/session_paths.h"
#include "system/io.h"

namespace corvel::tool {
namespace {

struct RecordText {
    const char* text;
    std::optional<InputRecordContents> read;
};

// Only the 20 digits, a space, the 10 digits and the line feed make a record; what strtoull
// would also take (a sign, leading blanks) or cannot hold (beyond 64 bits) makes none.
TEST(InputRecord, ReadsOnlyItsDocumentedForm) {
    const RecordText cases[] = {
        {"00000000000000000042 0000000003\n", InputRecordContents{42, 3}},
        {"18446744073709551615 4294967295\n", InputRecordContents{UINT64_MAX, UINT32_MAX}},
        {"00000000000000000000 0000000000\n", InputRecordContents{0, 0}},
        {"-0000000000000000001 0000000000\n", std::nullopt},
        {"+0000000000000000042 0000000000\n", std::nullopt},
        {"                  42 0000000000\n", std::nullopt},
        {"00000000000000000042 -000000001\n", std::nullopt},
        {"00000000000000000042 +000000001\n", std::nullopt},
        {"18446744073709551616 0000000000\n", std::nullopt},
        {"99999999999999999999 0000000000\n", std::nullopt},
        {"00000000000000000042 4294967296\n", std::nullopt},
        {"x-000000000000000001 0000000000\n", std::nullopt},
        {"00000000000000000042 0000000003", std::nullopt},
        {"00000000000000000042 0000000003\n\n", std::nullopt},
        {"0000000000000000042 00000000003\n", std::nullopt},
        {"00000000000000000042_0000000003\n", std::nullopt},
        {"00000000000000000042 0000000003 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const RecordText& record : cases) {
        EXPECT_EQ(parseInputRecord(record.text), record.read) << '"' << record.text << '"';
    }
}

TEST(InputRecord, IsNamedAfterTheSocketAndTheAttach) {
    EXPECT_EQ(inputRecordPathFor("/tmp/s/job.sock", "1f"), "/tmp/s/job.sock.input-1f");
    EXPECT_TRUE(isInputRecordOf("/tmp/s/job.sock", "job.sock.input-1f"));
    EXPECT_TRUE(isInputRecordOf("job.sock", "job.sock.input-0123456789abcdefABCDEF0123456789"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "job.sock.input-"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "job.sock.input-1g"));
    EXPECT_FALSE(
        isInputRecordOf("/tmp/s/job.sock", "job.sock.input-0123456789abcdef0123456789abcdef0"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "jo.sock.input-1f"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "other.sock.input-1f"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "job.sock.lock"));
}

}  // namespace
}  // namespace corvel::tool

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

// The records `corvel proxy` keeps, as the session directory holds them.
class InputRecords : public CorvelRunner {
protected:
    void plant(const std::string& name, std::chrono::hours age = 0h) const {
        std::string path = sessions_.file(name);
        std::ofstream(path) << "00000000000000000005 0000000001\n";
        if (age == 0h) return;
        struct timespec times[2] = {{::time(nullptr) - std::chrono::seconds(age).count(), 0}, {}};
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // `corvel proxy NAME` for attach `attach` in round `round`, its standard input at its end
    // at once (a client gone), its frames in `output`.
    Result proxy(const std::string& name, const std::string& attach, int round = 0) const {
        return run({"proxy", name, "--want", "input-acks=" + attach + ":0:" + std::to_string(round)});
    }

    bool present(const std::string& name) const { return fileExists(sessions_.file(name)); }

    // `corvel proxy words...` left running, its standard input a FIFO held open by `client_`
    // (closing it is the client's going), its frames in a file of its own (framesFile).
    std::unique_ptr<Process> startProxy(const std::vector<std::string>& words) {
        std::string keys = scratch_.file("keys" + std::to_string(++proxies_));
        EXPECT_EQ(::mkfifo(keys.c_str(), 0600), 0);
        std::vector<std::string> arguments{"sh", "-c",
                                           "exec \"$0\" proxy \"$@\" < " + keys + " > " + framesFile(),
                                           corvelBinary()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        auto process = std::make_unique<Process>("/bin/sh", arguments, environment());
        client_.reset(::open(keys.c_str(), O_WRONLY));
        return process;
    }

    // The flags of the first inputAck the proxy wrote.
    std::optional<std::uint8_t> firstInputAckFlags() const {
        FrameAssembler frames;
        frames.feed(asBytes(readFile(framesFile())));
        while (std::optional<Frame> frame = frames.next()) {
            if (frame->kind() != FrameType::inputAck) continue;
            if (std::optional<InputAck> ack = decodeInputAck(frame->payload.bytes())) return ack->flags;
        }
        return std::nullopt;
    }

    std::string framesFile() const { return scratch_.file("frames" + std::to_string(proxies_)); }

    OwnedFd client_;
    int proxies_ = 0;
};

// A record that no proxy has held for an hour is a client's that is gone: the next proxy of
// the session removes it, and leaves alone the records of clients that may come back, one
// that a proxy holds, and another session's.
TEST_F(InputRecords, AProxyStartingRemovesTheRecordsOfClientsLongGone) {
    ASSERT_EQ(run({"new", "--pipe", "c", "--", "/bin/cat"}).status, 0);
    killAfterwards({"c"});
    std::unique_ptr<Process> holder = startProxy({"c", "--want", "input-acks=ef:0:0"});
    ASSERT_TRUE(eventually([&] { return firstInputAckFlags().has_value(); }, 20000ms)) << holder->errorText();
    OwnedFd holding = std::move(client_);
    struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sessions_.file("c.sock.input-ef").c_str(), old, 0), 0);
    plant("c.sock.input-01", 2h);
    plant("c.sock.input-02");
    plant("d.sock.input-01", 2h);

    Result ended = proxy("c", "ab");
    EXPECT_EQ(ended.status, 0) << ended.errors;
    EXPECT_FALSE(present("c.sock.input-01"));
    EXPECT_TRUE(present("c.sock.input-02"));
    EXPECT_TRUE(present("c.sock.input-ef"));  // held by its proxy
    EXPECT_TRUE(present("d.sock.input-01"));
    EXPECT_TRUE(present("c.sock.input-ab"));  // no `leaving`: a next connection may come
    holding.reset();
    EXPECT_TRUE(holder->waitExit(20000ms).has_value());
}

// A proxy that serves no client takes back the record it made, and keeps one an earlier
// connection left.
TEST_F(InputRecords, AProxyThatCannotAttachLeavesNoRecordOfItsOwn) {
    plant("gone.sock.input-cd");
    EXPECT_NE(proxy("gone", "ab").status, 0);
    EXPECT_NE(proxy("gone", "cd", 1).status, 0);
    EXPECT_FALSE(present("gone.sock.input-ab")) << ::testing::PrintToString(sessionFiles());
    EXPECT_TRUE(present("gone.sock.input-cd"));
}

// A proxy starting the session it attaches to (--open) already holds its record: the new
// daemon removes only the records no proxy holds.
TEST_F(InputRecords, ADaemonStartingKeepsTheRecordOfTheProxyThatStartsIt) {
    plant("c.sock.input-01");
    killAfterwards({"c"});
    std::unique_ptr<Process> opener = startProxy({"c", "--open", "--want", "input-acks=ef:0:0"});
    EXPECT_TRUE(eventually([&] { return firstInputAckFlags().has_value(); }, 20000ms)) << opener->errorText();
    EXPECT_FALSE(present("c.sock.input-01"));
    EXPECT_TRUE(present("c.sock.input-ef"));
    client_.reset();
    EXPECT_TRUE(opener->waitExit(20000ms).has_value());
}

// After a lost link (a round beyond the first) the record must be there; a proxy that finds
// none cannot know what the last one delivered, and says so.
TEST_F(InputRecords, AReconnectThatFindsNoRecordSaysItsCountIsUncertain) {
    ASSERT_EQ(run({"new", "--pipe", "c", "--", "/bin/cat"}).status, 0);
    killAfterwards({"c"});
    for (int round : {0, 1}) {
        std::unique_ptr<Process> proxy =
            startProxy({"c", "--want", std::string(round == 0 ? "input-acks=ab" : "input-acks=cd") + ":0:" +
                                           std::to_string(round)});
        EXPECT_TRUE(eventually([&] { return firstInputAckFlags().has_value(); }, 20000ms)) << proxy->errorText();
        EXPECT_EQ(firstInputAckFlags(), round == 0 ? 0 : inputAckUncertain) << "round " << round;
        client_.reset();
        EXPECT_TRUE(proxy->waitExit(20000ms).has_value());
    }
}

}  // namespace
}  // namespace corvel::test
