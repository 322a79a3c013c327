// The session's files as other processes read them.

#include "system/session_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

// A daemon that rewrites its status file in place leaves it empty for a moment; a reader that
// catches it so reads again for a moment (a file that stays empty is reported, not waited on).
TEST(SessionFiles, AStatusFileCaughtMidRewriteIsReadAgainUntilWhole) {
    TempDir dir;
    std::string path = dir.file("s.json");
    std::ofstream(path) << "";
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        std::ofstream(path) << R"({"session":"id","daemon":42,"pid":0,"fg":0,"tty":"","pipe":true,"shell":"","dir":"/"})";
    });
    std::optional<StatusFields> status = readStatus(path);
    writer.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->daemon, 42);
    // Garbage and a missing file give nothing.
    std::ofstream(path) << "{\"session\":";
    EXPECT_FALSE(readStatus(path));
    EXPECT_FALSE(readStatus(dir.file("missing.json")));
}

// A dead session's files go together, under its lock: every one of the set, the input
// records of its remote attaches among them; another session's stay.
TEST(SessionFiles, ADeadSessionsFilesGoWholeAndNoOtherSessions) {
    TempDir dir;
    std::string error;
    std::optional<SessionPaths> paths = sessionPaths(dir.path(), "c", error);
    ASSERT_TRUE(paths) << error;
    std::vector<std::string> set{paths->socket, paths->status, paths->statusTemporary, paths->side, paths->seen,
                                 paths->lock, paths->inputRecord("ab"), paths->inputRecord("cd")};
    std::vector<std::string> others{dir.file("d.sock.input-ab"), dir.file("d.json"), dir.file("c.sock.other")};
    for (const std::vector<std::string>* files : {&set, &others}) {
        for (const std::string& file : *files) std::ofstream(file) << "";
    }
    EXPECT_EQ(removeSessionFiles(*paths), std::nullopt);
    for (const std::string& file : set) EXPECT_FALSE(fileExists(file)) << file;
    for (const std::string& file : others) EXPECT_TRUE(fileExists(file)) << file;
}

// The daemon's own files: it claims the name, writes its status file private, and as it ends
// removes what it made and only that: a file someone else put at one of its paths stays, and
// once the name went to another daemon its temporary status file is that daemon's.
TEST(SessionFiles, ADaemonRemovesOnlyTheFilesThatAreStillItsOwn) {
    for (bool nameLost : {false, true}) {
        SCOPED_TRACE(nameLost ? "name lost" : "name kept");
        TempDir dir;
        DaemonFiles files(dir.file("c.sock"));
        const SessionPaths& paths = files.paths();
        ASSERT_EQ(files.claim(), DaemonFiles::Claim::taken);
        ASSERT_TRUE(files.writeStatus("{}"));
        struct stat info {};
        ASSERT_EQ(::stat(paths.status.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        std::ofstream(paths.socket) << "";
        files.madeSocket();
        std::ofstream(paths.side) << "";
        files.madeSide();
        EXPECT_FALSE(files.socketLost() || files.sideLost() || files.statusLost() || files.lockLost());
        // Another's socket in its place, and a temporary status file (a write cut short).
        // (Made before the old one goes, or it could be given the old one's inode.)
        std::ofstream(dir.file("theirs")) << "theirs";
        ASSERT_EQ(::rename(dir.file("theirs").c_str(), paths.socket.c_str()), 0);
        std::ofstream(paths.statusTemporary) << "";
        EXPECT_TRUE(files.socketLost());
        if (nameLost) files.giveUpName();

        files.removeAll();
        EXPECT_EQ(readFile(paths.socket), "theirs");
        EXPECT_EQ(fileExists(paths.statusTemporary), nameLost);
        for (const std::string& path : {paths.status, paths.side, paths.lock}) EXPECT_FALSE(fileExists(path)) << path;
    }
}

}  // namespace
}  // namespace corvel::test
