#include "client/session_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>


namespace corvel {

std::string defaultSessionDirectory() {
    if (const char* own = std::getenv("CORVEL_DIR"); own != nullptr && *own != '\0') return own;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/corvel";
    }
    return "/tmp/corvel-" + std::to_string(::getuid());
}

std::optional<std::string> prepareSessionDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create session directory " + path + ": " + std::strerror(errno);
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "cannot use session directory " + path + ": " + std::strerror(errno);
    }
    if (S_ISLNK(info.st_mode)) return "session directory " + path + " is a symbolic link; use a real directory";
    if (!S_ISDIR(info.st_mode)) return "session directory " + path + " is not a directory";
    if (info.st_uid != ::getuid()) return "session directory " + path + " belongs to another user";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        return "session directory " + path + " is writable by others; make it private (chmod 700)";
    }
    return std::nullopt;
}

}  // namespace corvel
