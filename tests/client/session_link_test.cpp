#include "client/session_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "e2e/harness.h"

namespace corvel {
namespace {

TEST(SessionLink, ConnectReportsWhyItFailed) {
    test::TempDir dir;
    // A socket file that nobody listens on any more.
    std::string stale = dir.file("stale.sock");
    {
        OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, stale.data(), stale.size());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    const std::pair<std::string, LinkError> cases[] = {
        {dir.file("missing.sock"), LinkError::noSession},
        {stale, LinkError::noSession},
        {"/" + std::string(103, 'x'), LinkError::pathTooLong},
    };
    for (const auto& [path, expected] : cases) {
        LinkError error = LinkError::none;
        EXPECT_FALSE(SessionLink::connect(path, &error)) << path;
        EXPECT_EQ(error, expected) << path;
    }
}

// Whoever could put a socket where a session's should be is not to be sent keys or input.
TEST(SessionLink, ASocketServedByAnotherUserIsNotConnected) {
    test::TempDir dir;
    std::string path = dir.file("s.sock");
    test::ForeignListener foreign(path);
    if (!foreign.available()) GTEST_SKIP() << "a listener of another user needs root (setuid to nobody)";
    LinkError error = LinkError::none;
    EXPECT_FALSE(SessionLink::connect(path, &error));
    EXPECT_EQ(error, LinkError::foreignPeer);
    EXPECT_EQ(describe(error), "the socket is served by another user");
}

}  // namespace
}  // namespace corvel
