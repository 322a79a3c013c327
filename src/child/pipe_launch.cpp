/*
 * Starts a program with its standard input, output and error each on a separate pipe. The file
 * actions and attributes are prepared first, spawnProcess uses them, and after a successful start
 * the parent closes the child's ends and stores its own in the session.
 */
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "child/launch.h"
#include "child/spawn.h"
#include "platform/platform.h"
#include "util/io.h"

namespace corvel {
namespace {
// Indexes into the pair that pipe() fills: element 0 is read from, element 1 written to.
enum End { readEnd = 0, writeEnd = 1 };
}

std::optional<std::string> launchPipes(Session& session) {
    std::array<int, 2> input{-1, -1}, output{-1, -1}, error{-1, -1};
    if (::pipe(input.data()) != 0 || ::pipe(output.data()) != 0 || ::pipe(error.data()) != 0) {
        return "не удалось создать каналы\n";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[readEnd], 0);
    posix_spawn_file_actions_adddup2(&actions, output[writeEnd], 1);
    posix_spawn_file_actions_adddup2(&actions, error[writeEnd], 2);
    // The child must not keep the parent's ends: holding the write end of its own input, it would
    // never see end of file there.
    posix_spawn_file_actions_addclose(&actions, input[writeEnd]);
    posix_spawn_file_actions_addclose(&actions, output[readEnd]);
    posix_spawn_file_actions_addclose(&actions, error[readEnd]);
    short flags = 0;
    // Comes before initSpawnAttributes, which receives the same flags and merges them with its
    // own.
    platform::closeOtherDescriptors(&actions, flags);
    posix_spawnattr_t attributes;
    initSpawnAttributes(&attributes, flags);

    // This changes the directory of the whole calling process, and the child inherits it. A
    // relative executable path is therefore looked up from the new directory.
    if (session.directory && ::chdir(session.directory->c_str()) != 0) {
        // The program then starts where the daemon was started.
    }
    // The executable must be set before this function is called; it is not checked here.
    const std::string& program = *session.executable;
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), session.execArguments.begin(), session.execArguments.end());
    int result = spawnProcess(&session.childPID, program, &actions, &attributes, arguments,
                              session.environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number instead of setting errno, hence strerror(result).
    if (result != 0) return "не удалось запустить " + program + ": " + std::strerror(result) + "\n";

    ::close(input[readEnd]);
    ::close(output[writeEnd]);
    ::close(error[writeEnd]);
    // The child's ends are closed by now. A write end left open here would keep the reads below
    // from ever reporting end of file after the program exits.
    session.writeFD = input[writeEnd];
    session.readFD = output[readEnd];
    session.errorFD = error[readEnd];
    for (int fd : {session.writeFD, session.readFD, session.errorFD}) setCloseOnExec(fd);
    // Input is written, and output read on, without blocking (see the terminal launch).
    setNonBlocking(session.writeFD, true);
    setNonBlocking(session.readFD, true);
    return std::nullopt;
}

}  // namespace corvel
