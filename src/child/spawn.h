#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace corvel {

// Spawns `path` with exactly `arguments` and `environment`; returns 0 or an error number.
int spawnProcess(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);

}  // namespace corvel
