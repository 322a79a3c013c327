// Protocol extensions are opt-in: a client that does not ask never sees a frame beyond the
// basic ones, and one that asks with hello is answered with welcome, naming what it gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

TEST(Extensions, OnlyAClientThatSaysHelloHearsOfThem) {
    TempDir dir;
    Daemon daemon(dir, {"--pipe", "--exec", "/bin/cat"});
    ASSERT_TRUE(daemon.waitReady());
    nlohmann::json status = nlohmann::json::parse(readFile(daemon.statusPath()));
    ASSERT_TRUE(status["extensions"].is_array()) << status;

    SessionLink quiet = daemon.attach();
    Transcript plain;
    quiet.queueInput(asBytes("plain\n"));
    ASSERT_TRUE(receiveUntilText(quiet, plain, "plain\n"));
    EXPECT_TRUE(std::all_of(plain.types.begin(), plain.types.end(), [](std::uint8_t type) { return type <= 8; }));

    SessionLink asking = daemon.attach();
    asking.queueFrame(FrameType::hello, namesPayload({"no-such-extension"}).bytes());
    asking.queueInput(asBytes("asked\n"));
    std::optional<std::vector<std::string>> granted;
    Transcript transcript;
    while (!granted) {
        std::optional<Frame> frame = asking.waitFrame(5000);
        ASSERT_TRUE(frame) << "no welcome";
        if (frame->kind() == FrameType::welcome) granted = decodeNames(frame->payload.bytes());
    }
    EXPECT_EQ(*granted, std::vector<std::string>{}) << "only what the daemon knows is granted";
    EXPECT_TRUE(receiveUntilText(asking, transcript, "asked\n"));
}

}  // namespace
}  // namespace corvel::test
