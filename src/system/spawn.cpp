#include "system/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"
#include "system/io.h"

namespace corvel {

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

int Spawn::start(pid_t* pid, const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownSession_) flags |= POSIX_SPAWN_SETSID;
    platform::closeOtherDescriptors(&actions_, flags);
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
