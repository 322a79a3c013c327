#include "corvel/input_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace corvel::tool {
namespace {

// How long an earlier round's proxy is given to stop when asked, and then after being killed.
constexpr auto askedStopWait = std::chrono::milliseconds(2000);
constexpr auto killedStopWait = std::chrono::milliseconds(1000);
// A holder of the same round is a rival attempt, which its client gives up on (and which then
// ends) as soon as this one or another gets through; one that still holds on after this long
// serves no client and is stopped too.
constexpr auto rivalGrace = std::chrono::milliseconds(3000);
// The record is one line written in place, always this long: the count in 20 digits, a
// space, the holder's round in 10, a line feed. A reader never sees half of two values.
constexpr std::size_t recordLength = 32;

struct Contents {
    std::uint64_t delivered = 0;
    std::uint32_t round = 0;
};

std::optional<Contents> readContents(int fd) {
    char text[recordLength + 1] = {};
    if (::pread(fd, text, recordLength, 0) != static_cast<ssize_t>(recordLength) || text[20] != ' ' ||
        text[recordLength - 1] != '\n') {
        return std::nullopt;
    }
    char* end = nullptr;
    Contents contents;
    errno = 0;
    contents.delivered = std::strtoull(text, &end, 10);
    if (end != text + 20 || errno != 0) return std::nullopt;
    unsigned long round = std::strtoul(text + 21, &end, 10);
    if (end != text + recordLength - 1 || errno != 0 || round > UINT32_MAX) return std::nullopt;
    contents.round = static_cast<std::uint32_t>(round);
    return contents;
}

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

// Locks the record for a proxy of `round`. A holder of an earlier round is stopped: asked
// first (SIGTERM, which a proxy answers by handing what it has to the session and leaving),
// then killed. A holder of this round is waited for a while, and one of a later round until
// this proxy's client gives up on it.
bool lockRecord(int fd, std::uint32_t round, const std::function<bool()>& abandoned, bool& gaveUp) {
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> askedAt;
    bool killed = false;
    for (;;) {
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        if (abandoned()) {
            gaveUp = true;
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        // A holder that has only just taken the lock may not have written its round yet.
        std::optional<Contents> holder = now - start >= std::chrono::milliseconds(20) ? readContents(fd) : std::nullopt;
        bool stale = askedAt || (holder && (holder->round < round || (holder->round == round && now - start >= rivalGrace)));
        if (stale && (!askedAt || (!killed && now - *askedAt >= askedStopWait))) {
            if (pid_t pid = holderOf(fd); pid > 0) ::kill(pid, askedAt ? SIGKILL : SIGTERM);
            killed = askedAt.has_value();
            if (!askedAt) askedAt = now;
        } else if (killed && now - *askedAt >= askedStopWait + killedStopWait) {
            return false;
        }
        ::usleep(10000);
    }
}

// The record at `path`, made when it is missing. Only a regular file of this user's is taken
// (never a FIFO waited on), and it is kept private whatever mode it was left with.
OwnedFd openRecord(const std::string& path) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat info {};
    if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
                          ::fchmod(fd.get(), 0600) != 0)) {
        fd.reset();
    }
    return fd;
}

}  // namespace

bool InputRecord::validAttachId(const std::string& id) {
    return !id.empty() && id.size() <= 32 &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::optional<InputRecord> InputRecord::take(const std::string& path, std::uint64_t clientSays, std::uint32_t round,
                                             const std::function<bool()>& abandoned) {
    OwnedFd fd = openRecord(path);
    bool gaveUp = false;
    if (fd.get() < 0 || !lockRecord(fd.get(), round, abandoned, gaveUp)) {
        if (gaveUp) return std::nullopt;
        return InputRecord(path, OwnedFd(), clientSays, round);
    }
    std::uint64_t delivered = clientSays;
    if (std::optional<Contents> last = readContents(fd.get())) delivered = std::max(clientSays, last->delivered);
    InputRecord record(path, std::move(fd), delivered, round);
    record.note(delivered);
    return record;
}

void InputRecord::note(std::uint64_t delivered) {
    delivered_ = delivered;
    if (fd_.get() < 0) return;
    char text[recordLength + 1];
    (void)std::snprintf(text, sizeof text, "%020" PRIu64 " %010" PRIu32 "\n", delivered, round_);
    (void)::pwrite(fd_.get(), text, recordLength, 0);
}

void InputRecord::forget() {
    if (fd_.get() >= 0) (void)::unlink(path_.c_str());
}

}  // namespace corvel::tool
