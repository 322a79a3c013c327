#include "system/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace corvel {

ssize_t sendNoSignal(int fd, const void* data, std::size_t length) {
    return ::send(fd, data, length, MSG_NOSIGNAL);
}

ssize_t sendPiecesNoSignal(int fd, const iovec* pieces, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

void writeMessage(std::string_view message) {
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, message.data(), message.size());
    } while (n < 0 && errno == EINTR);
}

ssize_t readRetrying(int fd, void* buffer, std::size_t length) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

namespace {

SmallFile unreadable(std::string problem) {
    SmallFile file;
    file.problem = std::move(problem);
    return file;
}

SmallFile unreadableForErrno() {
    SmallFile file = unreadable(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    file.missing = errno == ENOENT;
    return file;
}

// Sleeps until a non-blocking `fd` takes more bytes, or has an error or hang-up that the next
// write reports. Through the platform's poll: standard output may be a terminal.
void waitUntilWritable(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    while (platform::pollDescriptors(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

SmallFile readSmallFile(const std::string& path, std::size_t limit) {
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return unreadableForErrno();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return unreadableForErrno();
    if (!S_ISREG(info.st_mode)) return unreadable("not a regular file");
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = readRetrying(file.get(), chunk, sizeof chunk);
        if (n < 0) return unreadableForErrno();
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > limit) return unreadable("larger than " + std::to_string(limit) + " bytes");
    }
    SmallFile read;
    read.text = std::move(text);
    return read;
}

std::optional<std::string> readFileText(const std::string& path) { return readSmallFile(path, smallFileLimit).text; }

bool writeAll(int fd, Bytes bytes) {
    struct stat info {};
    bool isSocket = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::uint8_t* start = bytes.data() + offset;
        std::size_t length = bytes.size() - offset;
        ssize_t n = isSocket ? sendNoSignal(fd, start, length)
                             : ::write(fd, start, length);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            waitUntilWritable(fd);
        } else {
            return false;
        }
    }
    return true;
}

std::string absolutePath(const std::string& path) {
    if (path.starts_with('/')) return path;
    char directory[PATH_MAX];
    if (::getcwd(directory, sizeof directory) == nullptr) return path;
    return std::string(directory) + "/" + path;
}

bool setNonBlocking(int fd, bool nonBlocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

void OwnedFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Deadline::msLeft() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace corvel
