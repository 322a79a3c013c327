// Descriptors as the session's processes make and write them.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child/child.h"
#include "client/session_link.h"
#include "e2e/harness.h"
#include "link/client_link.h"
#include "platform/platform.h"
#include "system/io.h"

namespace corvel::test {
namespace {

std::vector<OwnedFd> owned(std::initializer_list<int> fds) {
    std::vector<OwnedFd> all;
    for (int fd : fds) all.emplace_back(fd);
    return all;
}

std::vector<OwnedFd> pipeEnds() {
    std::array<int, 2> ends{-1, -1};
    platform::openPipe(ends);
    return owned({ends[0], ends[1]});
}

std::vector<OwnedFd> socketPairEnds() {
    std::array<int, 2> ends{-1, -1};
    platform::openSocketPair(AF_UNIX, SOCK_STREAM, ends);
    return owned({ends[0], ends[1]});
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listener, the daemon's accepted end of a connection to it and its spare; the client's
// end goes to `client`.
std::vector<OwnedFd> listenerAndConnection(const std::string& path, std::optional<SessionLink>& client) {
    int listener = -1;
    openListener(listener, path);
    client = SessionLink::connect(path, nullptr);
    int spare = -1;
    Accepted accepted = acceptClient(listener, 0, spare);
    return owned({listener, accepted.fd, spare});
}

// A fork and exec in another thread of a program that uses libcorvel must not inherit any
// descriptor the library, the client or the daemon makes.
TEST(Descriptors, EveryMadeDescriptorIsCloseOnExec) {
    TempDir dir;
    std::optional<SessionLink> client;
    const std::vector<std::pair<std::string, std::function<std::vector<OwnedFd>()>>> makers = {
        {"pipe", pipeEnds},
        {"socket", [] { return owned({platform::openSocket(AF_UNIX, SOCK_STREAM)}); }},
        {"socket pair", socketPairEnds},
        {"terminal master", [] { return owned({platform::openTerminalMaster()}); }},
        {"listener, connection and spare", [&] { return listenerAndConnection(dir.file("s.sock"), client); }},
    };
    for (const auto& [what, make] : makers) {
        SCOPED_TRACE(what);
        for (const OwnedFd& fd : make()) {
            ASSERT_GE(fd.get(), 0);
            EXPECT_TRUE(closeOnExec(fd.get()));
        }
    }
    ASSERT_TRUE(client);
    EXPECT_TRUE(closeOnExec(client->fd()));
}

// A reader slower than the writer fills the pipe again and again; the writer waits for room
// each time and every byte arrives in order.
TEST(Descriptors, WriteAllWaitsForRoomOnAFullNonBlockingPipe) {
    std::vector<OwnedFd> ends = pipeEnds();
    ASSERT_TRUE(setNonBlocking(ends[1].get(), true));
    std::vector<std::uint8_t> sent(std::size_t{4} * 1024 * 1024);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::array<std::uint8_t, 1000> chunk{};
        ssize_t n;
        while ((n = readRetrying(ends[0].get(), chunk.data(), chunk.size())) > 0) {
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    bool written = writeAll(ends[1].get(), Bytes(sent.data(), sent.size()));
    ends[1].reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == sent);
}

// The descriptors open below `limit`, in a process that cannot open others.
std::vector<int> openDescriptors(int limit) {
    std::vector<int> open;
    for (int fd = 0; fd < limit; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
    }
    return open;
}

// Run in a forked process: with room for one pipe and a half, the second pipe fails, and what
// the first one made is closed again. The exit status says whether it was.
int launchPipesOutOfDescriptors() {
    constexpr int limit = 4096;
    for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) ::close(fd);  // what the test process held
    std::vector<int> before = openDescriptors(limit);
    rlim_t room = static_cast<rlim_t>(before.size()) + 3;
    if (before.empty() || before.back() >= static_cast<int>(room)) return 2;  // one is open above the limit: cannot provoke
    rlimit lowered{room, room};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 2;
    Child child;
    LaunchSettings settings;
    settings.executable = "/bin/true";
    std::optional<std::string> problem = launchPipes(child, settings);
    if (!problem) return 3;
    return openDescriptors(limit) == before ? 0 : 1;
}

TEST(Descriptors, LaunchPipesClosesWhatItMadeWhenAPipeCannotBeMade) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(launchPipesOutOfDescriptors());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "a descriptor is open above the limit this would set";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a descriptor stayed open; 3: the launch did not fail";
}

}  // namespace
}  // namespace corvel::test
