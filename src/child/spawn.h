#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace corvel {

// Initialises spawn attributes for a program that leads a session of its own and starts
// clean: every signal at its default disposition and none blocked, whatever the starter of
// this process ignored or blocked (a shell started from a script that ignores SIGINT must
// still stop on Ctrl-C). `flags` are added to those this sets.
void initSpawnAttributes(posix_spawnattr_t* attributes, short flags);

// Spawns `path` with exactly `arguments` and `environment`; returns 0 or an error number.
int spawnProcess(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);

}  // namespace corvel
