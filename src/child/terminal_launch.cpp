#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "child/c_string_array.h"
#include "child/launch.h"
#include "child/spawn.h"
#include "platform/platform.h"
#include "session/command_line.h"
#include "util/io.h"

namespace corvel {
namespace {

std::uint16_t dimension(const Session& session, std::string_view option, std::uint16_t fallback) {
    std::optional<std::string> text = value(session.arguments, option);
    std::optional<std::uint16_t> parsed = text ? parseDimension(*text) : std::nullopt;
    return std::max<std::uint16_t>(parsed.value_or(fallback), 1);
}

// The master of a new pseudo-terminal and the path of its slave side; the slave is never
// opened here: closing it again would hang the pair up before the child holds it.
bool openPseudoTerminal(OwnedFd& master, std::string& slavePath) {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return false;
    const char* name = ::ptsname(master.get());
    if (name == nullptr) return false;
    slavePath = name;
    setCloseOnExec(master.get());
    return true;
}

}  // namespace

std::string ownExecutablePath(const std::string& argumentZero) {
    // The platform knows the real file even when we were started through PATH; the first
    // argument, made absolute, is the fallback.
    std::string own = platform::selfExecutable();
    if (!own.empty()) return own;
    return absolutePath(argumentZero);
}

std::optional<std::string> launchTerminal(Session& session) {
    OwnedFd master;
    std::string slavePath;
    if (!openPseudoTerminal(master, slavePath)) return "не удалось открыть pty\n";

    winsize size{};
    size.ws_row = dimension(session, "--rows", 24);
    size.ws_col = dimension(session, "--cols", 80);
    ::ioctl(master.get(), TIOCSWINSZ, &size);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, slavePath.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_addclose(&actions, master.get());
    short flags = 0;
    platform::closeOtherDescriptors(&actions, flags);
    posix_spawnattr_t attributes;
    initSpawnAttributes(&attributes, flags);

    // Resolved before the directory change, so that a relative path still names us.
    std::string ownPath = ownExecutablePath(session.arguments.at(0));
    if (session.directory && ::chdir(session.directory->c_str()) != 0) {
        // The shell then starts where the daemon was started.
    }
    int result = spawnProcess(&session.childPID, ownPath, &actions, &attributes,
                              {ownPath, "--run-shell", session.shell}, session.environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        return "не удалось запустить " + session.shell + ": " + std::strerror(result) + "\n";
    }
    session.slavePath = slavePath;
    session.readFD = session.writeFD = master.release();
    // Input is written without blocking, so that output keeps flowing while the child is
    // slow to take a paste; output is read on in one pass until the terminal has no more.
    setNonBlocking(session.writeFD, true);
    return std::nullopt;
}

}  // namespace corvel
