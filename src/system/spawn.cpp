#include "system/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/platform.h"
#include "protocol/launch_words.h"
#include "system/io.h"

namespace corvel {

bool WordsHandOver::open() {
    std::array<int, 2> pair{};
    if (platform::openSocketPair(AF_UNIX, SOCK_STREAM, pair) != 0) return false;
    ours_.reset(pair[0]);
    // Above the descriptor it is to land on, so that placing it there always moves it.
    programEnd_.reset(::fcntl(pair[1], F_DUPFD_CLOEXEC, launchWordsDescriptor + 1));
    ::close(pair[1]);
    return programEnd_.get() >= 0 && setNonBlocking(ours_.get(), true);
}

bool WordsHandOver::deliver(std::string_view bytes, const Deadline& deadline) {
    // Only the program holds its end now: once it ends, writing fails instead of waiting.
    programEnd_.reset();
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = sendNoSignal(ours_.get(), bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        pollfd entry{ours_.get(), POLLOUT, 0};
        if (deadline.passed() || ::poll(&entry, 1, deadline.msLeft()) == 0) break;
    }
    ours_.reset();
    return written == bytes.size();
}

Spawn::Spawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t every;
    sigfillset(&every);
    posix_spawnattr_setsigdefault(&attributes_, &every);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
}

Spawn::~Spawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

void Spawn::open(int fd, const std::string& path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0);
}

void Spawn::duplicate(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

void Spawn::close(int fd) { posix_spawn_file_actions_addclose(&actions_, fd); }

void Spawn::handOver(const WordsHandOver& words) {
    duplicate(words.programEnd(), launchWordsDescriptor);
    firstClosed_ = launchWordsDescriptor + 1;
}

int Spawn::start(pid_t* pid, const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownSession_) flags |= POSIX_SPAWN_SETSID;
    platform::closeOtherDescriptors(&actions_, flags, firstClosed_);
    posix_spawnattr_setflags(&attributes_, flags);
    // posix_spawn has no portable way to set the child's directory: this process enters it
    // for the spawn and returns.
    OwnedFd home;
    if (directory_) {
        home.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (::chdir(directory_->c_str()) != 0) home.reset();
    }
    int result = withCStringArray(arguments, [&](char** argv) {
        return withCStringArray(environment, [&](char** envp) {
            return ::posix_spawn(pid, path.c_str(), &actions_, &attributes_, argv, envp);
        });
    });
    if (home.get() >= 0 && ::fchdir(home.get()) != 0) {
        // The directory we came from is gone; relative paths then fail with a clear error.
    }
    return result;
}

}  // namespace corvel
