/*
 * Gives a spawned program its own session and a fresh signal state, then starts it with its
 * argument and environment lists converted to C arrays.
 */
#include "child/spawn.h"

#include <signal.h>

#include "child/c_string_array.h"

namespace corvel {

void initSpawnAttributes(posix_spawnattr_t* attributes, short flags) {
    posix_spawnattr_init(attributes);
    sigset_t every;
    // Signals ignored by the parent stay ignored across exec unless they are in this set.
    sigfillset(&every);
    posix_spawnattr_setsigdefault(attributes, &every);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes, &none);
    // The signal sets above take effect only with their flag bits on, and setflags replaces the
    // whole value, so everything is merged first.
    flags |= POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setflags(attributes, flags);
}

int spawnProcess(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
    return withCStringArray(arguments, [&](char** argv) {
        // Nested so that both arrays exist while posix_spawn runs.
        return withCStringArray(environment, [&](char** envp) {
            return ::posix_spawn(pid, path.c_str(), actions, attributes, argv, envp);
        });
    });
}

}  // namespace corvel
