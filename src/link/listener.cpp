#include "link/client_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "protocol/session_paths.h"
#include "system/io.h"

namespace corvel {
namespace {

constexpr int backlog = 4;

// Restores the process's file-creation mask when it leaves scope.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous_;
};

bool bindAndListen(int fd, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Created without any access for others, so no one can connect before the chmod below.
    UmaskGuard ownerOnly(0177);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(fd, backlog) == 0;
}

// Only the daemon's own user (and root) may attach: a connection from anyone else is
// closed before it can displace the attached client.
bool peerMayConnect(int fd) {
    std::optional<uid_t> uid = platform::peerUid(fd);
    return uid && (*uid == ::geteuid() || *uid == 0);
}

// The process's own limit or the system's.
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

bool openListener(int& listener, const std::string& path) {
    if (listener >= 0) ::close(listener);
    listener = -1;
    ::unlink(path.c_str());
    OwnedFd socket(platform::openSocket(AF_UNIX, SOCK_STREAM));
    if (socket.get() < 0) return false;
    if (path.size() > socketPathLimit || path.size() >= sizeof(sockaddr_un::sun_path)) {
        writeMessage("слишком длинный путь сокета\n");
        return false;
    }
    if (!bindAndListen(socket.get(), path)) return false;
    ::chmod(path.c_str(), 0600);
    listener = socket.release();
    return true;
}

void holdSpareDescriptor(int& spare) {
    if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Accepted acceptClient(int listener, std::size_t replaySize, int& spare) {
    Accepted accepted{.fd = platform::acceptConnection(listener)};
    if (accepted.fd < 0 && outOfDescriptors(errno)) {
        if (spare < 0) return {.exhausted = true};
        ::close(std::exchange(spare, -1));
        accepted = {.fd = platform::acceptConnection(listener), .overLimit = true};
    }
    int fd = accepted.fd;
    if (fd >= 0 && !peerMayConnect(fd)) ::close(std::exchange(fd, -1));
    // A spare given up, or never had, is taken (again) whenever a descriptor is free.
    holdSpareDescriptor(spare);
    if (fd < 0) return {};
    platform::prepareClientSocket(fd);
    setNonBlocking(fd, true);
    // Room for the whole replay in the socket, where the system allows that much: the
    // history then goes out in one call, without a copy into the outbox or a wait for the
    // client to drain the default ~200 KiB several times over.
    int sendBuffer = static_cast<int>(replaySize + frameHeaderSize);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    return accepted;
}

}  // namespace corvel
