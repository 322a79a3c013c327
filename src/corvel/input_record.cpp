#include "corvel/input_record.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace corvel::tool {
namespace {

// How long the last proxy is given to stop when asked, and then after being killed.
constexpr auto askedStopWait = std::chrono::milliseconds(2000);
constexpr auto killedStopWait = std::chrono::milliseconds(1000);
// The count is written in place, always this wide: a reader never sees half of two values.
constexpr int countWidth = 20;

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The pid of the process holding the record, when one does.
pid_t holderOf(int fd) {
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid;
}

// Locks the record, stopping whoever holds it: asked first (SIGTERM, which a proxy answers by
// handing what it has to the session and leaving), then killed.
bool lockRecord(int fd) {
    auto start = std::chrono::steady_clock::now();
    bool asked = false, killed = false;
    for (;;) {
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        auto waited = std::chrono::steady_clock::now() - start;
        if (!asked || (!killed && waited >= askedStopWait)) {
            if (pid_t holder = holderOf(fd); holder > 0) ::kill(holder, asked ? SIGKILL : SIGTERM);
            killed = asked;
            asked = true;
        } else if (killed && waited >= askedStopWait + killedStopWait) {
            return false;
        }
        ::usleep(10000);
    }
}

}  // namespace

bool InputRecord::validAttachId(const std::string& id) {
    return !id.empty() && id.size() <= 32 &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

InputRecord InputRecord::take(const std::string& path, std::uint64_t clientSays) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 || !lockRecord(fd.get())) return InputRecord(path, OwnedFd(), clientSays);
    char text[countWidth + 2] = {};
    ssize_t n = ::pread(fd.get(), text, countWidth, 0);
    std::uint64_t delivered = clientSays;
    if (n == countWidth) delivered = std::max<std::uint64_t>(clientSays, std::strtoull(text, nullptr, 10));
    InputRecord record(path, std::move(fd), delivered);
    record.note(delivered);
    return record;
}

void InputRecord::note(std::uint64_t delivered) {
    delivered_ = delivered;
    if (fd_.get() < 0) return;
    char text[countWidth + 2];
    (void)std::snprintf(text, sizeof text, "%0*llu\n", countWidth, static_cast<unsigned long long>(delivered));
    (void)::pwrite(fd_.get(), text, countWidth + 1, 0);
}

void InputRecord::forget() {
    if (fd_.get() >= 0) (void)::unlink(path_.c_str());
}

}  // namespace corvel::tool
