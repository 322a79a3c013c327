#include "child/spawn.h"

#include "child/c_string_array.h"

namespace corvel {

int spawnProcess(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
    return withCStringArray(arguments, [&](char** argv) {
        return withCStringArray(environment, [&](char** envp) {
            return ::posix_spawn(pid, path.c_str(), actions, attributes, argv, envp);
        });
    });
}

}  // namespace corvel
