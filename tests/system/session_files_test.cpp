// The session's files as other processes read them.

#include "system/session_files.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvel::test
