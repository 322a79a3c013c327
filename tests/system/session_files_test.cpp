// The session's files as other processes read them.

#include "system/session_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

// The daemon rewrites its status file in place; a reader that catches the file truncated but
// not yet written (for as long as the writer is held up) reads again until it is whole.
TEST(SessionFiles, AStatusFileCaughtMidRewriteIsReadAgainUntilWhole) {
    TempDir dir;
    std::string path = dir.file("s.json");
    std::ofstream(path) << "";
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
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
