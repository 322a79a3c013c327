/*
 * Takes over descriptor 0 as controlling terminal, moves its own process group to the foreground,
 * then replaces itself with the shell through execv. A failure at either stage is written out and
 * ends the process with a status of its own.
 */
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "child/c_string_array.h"
#include "child/launch.h"
#include "util/io.h"

namespace corvel {

std::string loginName(const std::string& shellPath) {
    // Trailing slashes go first, or the last component would be empty: /bin/zsh/ gives -zsh. A
    // path of / alone is kept whole and gives -/.
    std::string path = shellPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    std::string last = (slash == std::string::npos || path == "/") ? path : path.substr(slash + 1);
    return "-" + last;
}

void runChildMode(const std::string& shellPath) {
    // TIOCSCTTY needs a session leader without a terminal, so the spawn must have put this process
    // in a new session.
    if (::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0 || ::tcsetpgrp(STDIN_FILENO, ::getpgrp()) != 0) {
        writeMessage(std::string("corvel: не удалось назначить управляющий терминал: ") +
                     std::strerror(errno) + "\n");
        std::exit(exitWith::startFailed);
    }
    // The environment is the one the daemon spawned us with: exactly its --env entries.
    int error = withCStringArray({loginName(shellPath), "-l"}, [&](char** argv) {
        ::execv(shellPath.c_str(), argv);
        // Reached only when execv failed; errno is saved before later calls can change it.
        return errno;
    });
    writeMessage(std::string("corvel: не удалось запустить шелл: ") + std::strerror(error) + "\n");
    std::exit(exitWith::shellNotExecuted);
}

}  // namespace corvel
