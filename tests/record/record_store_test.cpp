// The store of persisted records on a real directory: its modes, what it refuses to trust, and
// replacing a record whole.

#include "record/record_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "platform/platform.h"

namespace corvel::test {
namespace {

SessionRecord recordNamed(const std::string& name, char fill = 'a', std::size_t historySize = 64) {
    SessionRecord record;
    record.name = name;
    record.session = "id-" + name;
    record.shell = "/bin/bash";
    record.directory = "/home/ana";
    record.title = "vim notes";
    record.labels = {{"task", "notes"}};
    record.startedAt = 1'798'000'000;
    record.lastWriteAt = 1'798'000'100;
    record.history.assign(historySize, static_cast<std::uint8_t>(fill));
    record.outputOffset = historySize * 3;
    return record;
}

SessionRecord factsOf(SessionRecord record) {
    record.outputOffset = 0;
    record.history.clear();
    return record;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// umask 0 for the test's length: the store's modes must not depend on the caller's.
class RecordStoreTest : public ::testing::Test {
protected:
    RecordStoreTest() : savedMask_(::umask(0)) {}
    ~RecordStoreTest() override { ::umask(savedMask_); }

    RecordStore openStore() {
        std::string problem;
        std::optional<RecordStore> store = RecordStore::open(stateDir, problem);
        EXPECT_TRUE(store) << problem;
        return std::move(*store);
    }

    std::string refusal(const std::string& directory) {
        std::string problem;
        EXPECT_FALSE(RecordStore::open(directory, problem)) << directory;
        return problem;
    }

    TempDir dir;
    std::string stateDir = dir.file("state/nested/corvel");

private:
    mode_t savedMask_;
};

TEST_F(RecordStoreTest, TheDirectoryAndEveryRecordArePrivate) {
    RecordStore store = openStore();
    EXPECT_EQ(modeOf(stateDir), 0700U);
    EXPECT_EQ(modeOf(dir.file("state/nested")), 0700U) << "missing parents are made private too";
    ASSERT_TRUE(store.write(recordNamed("work"))) << std::strerror(errno);
    EXPECT_EQ(modeOf(stateDir + "/work.record"), 0600U);
    EXPECT_EQ(filesIn(stateDir), std::vector<std::string>{"work.record"})
        << "no temporary file is left";
}

TEST_F(RecordStoreTest, ARecordReadsBackWholeOrAsItsFacts) {
    RecordStore store = openStore();
    SessionRecord record = recordNamed("work", 'h', persistedHistoryLimit);
    ASSERT_TRUE(store.write(record));
    RecordRead whole = store.read("work");
    ASSERT_TRUE(whole.record) << whole.problem;
    EXPECT_EQ(*whole.record, record);
    RecordRead facts = store.readFacts("work");
    ASSERT_TRUE(facts.record) << facts.problem;
    EXPECT_EQ(*facts.record, factsOf(record));

    RecordRead missing = store.read("other");
    EXPECT_TRUE(missing.missing);
    EXPECT_FALSE(missing.record);
}

TEST_F(RecordStoreTest, ADirectoryThatIsNotPrivateIsRefused) {
    std::filesystem::create_directories(dir.file("open"));
    ::chmod(dir.file("open").c_str(), 0750);
    EXPECT_NE(refusal(dir.file("open")).find("not private"), std::string::npos);
    ::chmod(dir.file("open").c_str(), 0701);
    EXPECT_NE(refusal(dir.file("open")).find("not private"), std::string::npos);
    EXPECT_EQ(modeOf(dir.file("open")), 0701U) << "refused, not changed";

    std::filesystem::create_directories(dir.file("real"));
    ::chmod(dir.file("real").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
    for (const std::string& named : {dir.file("link"), dir.file("link/"), dir.file("link/.")}) {
        EXPECT_NE(refusal(named).find("symbolic link"), std::string::npos) << named;
    }

    std::ofstream(dir.file("plain")) << "x";
    EXPECT_FALSE(refusal(dir.file("plain")).empty());
}

TEST_F(RecordStoreTest, AnotherUsersDirectoryIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
    std::filesystem::create_directories(stateDir);
    ::chmod(stateDir.c_str(), 0700);
    ASSERT_EQ(::chown(stateDir.c_str(), 65534, 65534), 0);
    EXPECT_NE(refusal(stateDir).find("another user"), std::string::npos);
}

TEST_F(RecordStoreTest, WhatIsNotAPrivateRecordFileIsNotTrusted) {
    RecordStore store = openStore();
    ASSERT_TRUE(store.write(recordNamed("real")));
    // A link to a good record: reading it would follow whatever it was made to point at.
    std::filesystem::create_symlink(stateDir + "/real.record", stateDir + "/linked.record");
    RecordRead linked = store.read("linked");
    EXPECT_FALSE(linked.record);
    EXPECT_NE(linked.problem.find("symbolic link"), std::string::npos) << linked.problem;

    ASSERT_TRUE(store.write(recordNamed("shown")));
    ::chmod((stateDir + "/shown.record").c_str(), 0644);
    RecordRead shown = store.readFacts("shown");
    EXPECT_FALSE(shown.record);
    EXPECT_NE(shown.problem.find("not private"), std::string::npos) << shown.problem;

    // A FIFO is not waited on; a file larger than any record is not read.
    ASSERT_EQ(::mkfifo((stateDir + "/fifo.record").c_str(), 0600), 0);
    EXPECT_EQ(store.read("fifo").problem, "not a regular file");
    std::filesystem::resize_file(stateDir + "/real.record", recordSizeLimit + 1);
    EXPECT_NE(store.read("real").problem.find("oversized"), std::string::npos)
        << store.read("real").problem;
}

TEST_F(RecordStoreTest, ACrashBeforeTheRenameLeavesTheOldRecordAndTheNextWriteReplacesIt) {
    RecordStore store = openStore();
    SessionRecord old = recordNamed("work", 'o');
    ASSERT_TRUE(store.write(old));
    // A write cut short: half of the new record in this process's temporary file.
    std::optional<ByteBuffer> newer = encodeRecord(recordNamed("work", 'n'));
    ASSERT_TRUE(newer);
    std::string temporary = stateDir + "/.work." + std::to_string(::getpid()) + ".tmp";
    std::ofstream(temporary, std::ios::binary)
        .write(reinterpret_cast<const char*>(newer->data()),
               static_cast<std::streamsize>(newer->size() / 2));
    RecordRead read = store.read("work");
    ASSERT_TRUE(read.record) << read.problem;
    EXPECT_EQ(*read.record, old);
    ASSERT_EQ(store.list().size(), 1U) << "a temporary file is no record";

    SessionRecord replacement = recordNamed("work", 'r');
    ASSERT_TRUE(store.write(replacement)) << std::strerror(errno);
    read = store.read("work");
    ASSERT_TRUE(read.record) << read.problem;
    EXPECT_EQ(*read.record, replacement);
    EXPECT_EQ(filesIn(stateDir), std::vector<std::string>{"work.record"});
}

TEST_F(RecordStoreTest, AFailedWriteKeepsTheRecordBefore) {
    RecordStore store = openStore();
    SessionRecord old = recordNamed("work");
    ASSERT_TRUE(store.write(old));
    SessionRecord unfit = recordNamed("work");
    unfit.history.assign(persistedHistoryLimit + 1, 'x');
    unfit.outputOffset = unfit.history.size();
    EXPECT_FALSE(store.write(unfit));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(store.read("work").record, old);
    EXPECT_FALSE(store.write(recordNamed("../escape")));
    EXPECT_FALSE(store.read("../escape").record);
    EXPECT_FALSE(std::filesystem::exists(dir.file("state/nested/escape.record")));
}

TEST_F(RecordStoreTest, AListingGivesEveryRecordAndReportsTheUnreadable) {
    RecordStore store = openStore();
    ASSERT_TRUE(store.write(recordNamed("beta")));
    ASSERT_TRUE(store.write(recordNamed("alpha")));
    std::ofstream(stateDir + "/garbage.record") << "not a record";
    ::chmod((stateDir + "/garbage.record").c_str(), 0600);
    std::filesystem::create_symlink(stateDir + "/alpha.record", stateDir + "/linked.record");
    std::ofstream(stateDir + "/notes.txt") << "ignored";
    std::ofstream(stateDir + "/.hidden.record") << "ignored";

    std::vector<ListedRecord> listed = store.list();
    ASSERT_EQ(listed.size(), 4U);
    EXPECT_EQ(listed[0].name, "alpha");
    ASSERT_TRUE(listed[0].read.record) << listed[0].read.problem;
    EXPECT_EQ(*listed[0].read.record, factsOf(recordNamed("alpha")));
    EXPECT_EQ(listed[1].name, "beta");
    EXPECT_TRUE(listed[1].read.record);
    EXPECT_EQ(listed[2].name, "garbage");
    EXPECT_FALSE(listed[2].read.record);
    EXPECT_NE(listed[2].read.problem.find("not a session record"), std::string::npos)
        << listed[2].read.problem;
    EXPECT_EQ(listed[3].name, "linked");
    EXPECT_FALSE(listed[3].read.record);
}

TEST_F(RecordStoreTest, RemovingARecordTakesWhatItsWritesLeftButNotOthers) {
    RecordStore store = openStore();
    ASSERT_TRUE(store.write(recordNamed("work")));
    ASSERT_TRUE(store.write(recordNamed("work.2")));
    std::ofstream(stateDir + "/.work.12345.tmp") << "cut short";
    std::ofstream(stateDir + "/.work.2.12345.tmp") << "another's";
    ASSERT_TRUE(store.remove("work"));
    EXPECT_EQ(filesIn(stateDir), (std::vector<std::string>{".work.2.12345.tmp", "work.2.record"}));
    EXPECT_FALSE(store.remove("work"));
    EXPECT_EQ(errno, ENOENT);
}

// The XDG base directories' rule; macOS keeps its own place and skips.
TEST(StateDirectory, FollowsXdgStateHomeWhenItIsAbsolute) {
    if (platform::stateDirectoryBase("/h") == "/h/Library/Application Support") {
        GTEST_SKIP() << "macOS's place";
    }
    const char* saved = std::getenv("XDG_STATE_HOME");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_STATE_HOME", "/var/state", 1);
    EXPECT_EQ(platform::stateDirectoryBase("/h"), "/var/state");
    ::setenv("XDG_STATE_HOME", "relative", 1);
    EXPECT_EQ(platform::stateDirectoryBase("/h"), "/h/.local/state");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(platform::stateDirectoryBase("/h"), "/h/.local/state");
    EXPECT_EQ(platform::stateDirectoryBase(""), "");
    EXPECT_TRUE(defaultStateDirectory().ends_with("/.local/state/corvel"))
        << defaultStateDirectory();
    if (restore) ::setenv("XDG_STATE_HOME", restore->c_str(), 1);
}

}  // namespace
}  // namespace corvel::test
