#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvel::platform {

void prepareClientSocket(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}

std::optional<uid_t> peerUid(int fd) {
    uid_t uid;
    gid_t gid;
    if (::getpeereid(fd, &uid, &gid) != 0) return {};
    return uid;
}

std::string selfExecutable() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> path(size + 1);
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    char resolved[PATH_MAX];
    if (::realpath(path.data(), resolved) == nullptr) return {};
    return resolved;
}

std::string executableOf(pid_t pid) {
    char buffer[PROC_PIDPATHINFO_MAXSIZE];
    int n = ::proc_pidpath(pid, buffer, sizeof buffer);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string processName(pid_t pid) {
    char name[2 * MAXCOMLEN + 1];
    int n = ::proc_name(pid, name, sizeof name);
    return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string();
}

void closeOtherDescriptors(posix_spawn_file_actions_t*, short& flags) {
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace corvel::platform
