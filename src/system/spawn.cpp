#include "system/spawn.h"

#include <signal.h>

#include "platform/platform.h"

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
    return withCStringArray(arguments, [&](char** argv) {
        return withCStringArray(environment, [&](char** envp) {
            return ::posix_spawn(pid, path.c_str(), &actions_, &attributes_, argv, envp);
        });
    });
}

}  // namespace corvel
