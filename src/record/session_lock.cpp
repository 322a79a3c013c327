#include "record/session_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/io.h"

namespace corvel {
namespace {

// A lock file removed by a departing holder is retried this often before giving up.
constexpr int takeAttempts = 8;

flock wholeFile(short type) {
    flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;
    return region;
}

// Opens the lock file, creating it when it is missing; `created` tells which happened.
OwnedFd openLockFile(const std::string& path, bool& created) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
    created = fd.get() >= 0;
    if (!created && errno == EEXIST) fd.reset(::open(path.c_str(), flags));
    return fd;
}

// True while `fd` is still the file at `path`: a holder that ended may have removed it
// between our open and our lock, and a lock on a removed file guards nothing.
bool stillAtPath(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string lockPathFor(const std::string& socketPath) { return socketPath + ".lock"; }

SessionLock takeSessionLock(const std::string& lockPath) {
    SessionLock result;
    for (int attempt = 0; attempt < takeAttempts; ++attempt) {
        bool created = false;
        OwnedFd fd = openLockFile(lockPath, created);
        if (fd.get() < 0) {
            if (errno == ENOENT) continue;  // removed between the two opens
            return result;
        }
        flock region = wholeFile(F_WRLCK);
        int locked;
        do {
            locked = ::fcntl(fd.get(), F_SETLK, &region);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            if (errno == EACCES || errno == EAGAIN) result.outcome = SessionLock::Outcome::heldElsewhere;
            return result;
        }
        if (!stillAtPath(fd.get(), lockPath)) continue;
        result.outcome = SessionLock::Outcome::taken;
        result.fd = fd.release();
        result.created = created;
        return result;
    }
    errno = EAGAIN;
    return result;
}

LockProbe probeSessionLock(const std::string& lockPath) {
    OwnedFd fd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return LockProbe::absent;
    flock region = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_GETLK, &region) != 0) return LockProbe::absent;
    return region.l_type == F_UNLCK ? LockProbe::free : LockProbe::held;
}

}  // namespace corvel
