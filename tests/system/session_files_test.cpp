// The session's files as other processes read them.

#include "system/session_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace corvel::test
