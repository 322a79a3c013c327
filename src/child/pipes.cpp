// A program behind three pipes, its standard output and standard error kept apart.

#include <unistd.h>

#include <array>
#include <cstring>

#include "child/child.h"
#include "system/io.h"
#include "system/spawn.h"

namespace corvel {
namespace {
enum End { readEnd = 0, writeEnd = 1 };
}

// The child fields are filled in only after a successful start, apart from the pid, which the
// spawn writes itself.
std::optional<std::string> launchPipes(Child& child, const LaunchSettings& settings) {
    std::array<int, 2> input{-1, -1}, output{-1, -1}, error{-1, -1};
    if (::pipe(input.data()) != 0 || ::pipe(output.data()) != 0 || ::pipe(error.data()) != 0) {
        return "не удалось создать каналы\n";
    }
    Spawn spawn;
    // The child's ends are copied to descriptors 0, 1 and 2 before the parent's ends are closed in
    // it; the actions are listed in that order.
    spawn.duplicate(input[readEnd], 0);
    spawn.duplicate(output[writeEnd], 1);
    spawn.duplicate(error[writeEnd], 2);
    spawn.close(input[writeEnd]);
    spawn.close(output[readEnd]);
    spawn.close(error[readEnd]);
    // The directory is handed to the spawn object along with the other preparations, so it has to
    // be set before start.
    spawn.startIn(settings.directory);
    const std::string& program = *settings.executable;
    // The program's path doubles as argument 0: /bin/cat with the argument -n becomes the list
    // /bin/cat, -n.
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), settings.execArguments.begin(), settings.execArguments.end());
    int result = spawn.start(&child.pid, program, arguments, settings.environment);
    if (result != 0) return "не удалось запустить " + program + ": " + std::strerror(result) + "\n";

    ::close(input[readEnd]);
    ::close(output[writeEnd]);
    ::close(error[writeEnd]);
    // Named from the parent's side: what it writes is the child's input, and what it reads is the
    // child's output and error.
    child.writeFD = input[writeEnd];
    child.readFD = output[readEnd];
    child.errorFD = error[readEnd];
    // Keeps these ends out of programs started later; a stray copy of the input's write end would
    // hold back end of file from this child.
    for (int fd : {child.writeFD, child.readFD, child.errorFD}) setCloseOnExec(fd);
    // Input is written, and output read on, without blocking (see the terminal launch).
    setNonBlocking(child.writeFD, true);
    setNonBlocking(child.readFD, true);
    return std::nullopt;
}

}  // namespace corvel
