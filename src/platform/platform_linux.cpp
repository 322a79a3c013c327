#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace corvel::platform {
namespace {
// The first bytes of a small file under /proc; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string readLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}
}  // namespace

void prepareClientSocket(int) {}

std::size_t socketWatchBudget() {
    constexpr std::size_t defaultInstances = 128;
    std::size_t instances = defaultInstances;
    unsigned long limit = std::strtoul(readSmallFile("/proc/sys/fs/inotify/max_user_instances").c_str(), nullptr, 10);
    if (limit > 0) instances = limit;
    return instances / 2;
}

// IN_ATTRIB covers a change of the link count: an unlink, or a rename over the file, while
// the bound socket keeps the inode alive.
PathWatch::PathWatch(const std::string& path) {
    events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events_ < 0) return;
    if (::inotify_add_watch(events_, path.c_str(), IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) close();
}

void PathWatch::drain() {
    std::array<char, 4096> events;
    while (events_ >= 0 && ::read(events_, events.data(), events.size()) > 0) {
    }
}

// A status file is rewritten in place: IN_CLOSE_WRITE marks a rewrite that is whole.
DirectoryWatch::DirectoryWatch(const std::string& directory) {
    events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events_ < 0) return;
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
    if (::inotify_add_watch(events_, directory.c_str(), mask) < 0) {
        ::close(events_);
        events_ = -1;
    }
}

void DirectoryWatch::drain() {
    std::array<char, 4096> events;
    while (events_ >= 0 && ::read(events_, events.data(), events.size()) > 0) {
    }
}

void DirectoryWatch::follow(const std::vector<std::string>&) {}  // the directory's watch sees them


std::optional<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return {};
    return credentials.uid;
}

std::string selfExecutable() { return readLink("/proc/self/exe"); }

std::string executableOf(pid_t pid) {
    std::string path = readLink("/proc/" + std::to_string(pid) + "/exe");
    // The kernel marks an executable replaced since the start, as a rebuild does.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::string processName(pid_t pid) {
    std::string name = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
    return name.substr(0, name.find('\n'));
}

void closeOtherDescriptors(posix_spawn_file_actions_t* actions, short&, int firstClosed) {
    ::posix_spawn_file_actions_addclosefrom_np(actions, firstClosed);
}

int pollDescriptors(pollfd* entries, nfds_t count, int timeoutMs) { return ::poll(entries, count, timeoutMs); }

}  // namespace corvel::platform
