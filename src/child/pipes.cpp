// A program behind three pipes, its standard output and standard error kept apart.

#include <unistd.h>

#include <array>
#include <cstring>

#include "child/child.h"
#include "platform/platform.h"
#include "system/io.h"
#include "system/spawn.h"

namespace corvel {
namespace {
// Both ends close-on-exec: the program gets its ends only as 0, 1 and 2.
struct Pipe {
    OwnedFd readEnd, writeEnd;
};

std::optional<Pipe> openOwnedPipe() {
    std::array<int, 2> ends{};
    if (platform::openPipe(ends) != 0) return std::nullopt;
    return Pipe{OwnedFd(ends[0]), OwnedFd(ends[1])};
}
}  // namespace

std::optional<std::string> launchPipes(Child& child, const LaunchSettings& settings) {
    // On any failure the ends made so far close with these.
    std::optional<Pipe> input = openOwnedPipe();
    std::optional<Pipe> output = input ? openOwnedPipe() : std::nullopt;
    std::optional<Pipe> error = output ? openOwnedPipe() : std::nullopt;
    if (!error) return "не удалось создать каналы\n";
    Spawn spawn;
    spawn.duplicate(input->readEnd.get(), 0);
    spawn.duplicate(output->writeEnd.get(), 1);
    spawn.duplicate(error->writeEnd.get(), 2);
    spawn.startIn(settings.directory);
    const std::string& program = *settings.executable;
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), settings.execArguments.begin(), settings.execArguments.end());
    int result = spawn.start(&child.pid, program, arguments, settings.environment);
    if (result != 0) return "не удалось запустить " + program + ": " + std::strerror(result) + "\n";

    // The program's ends close here, with the pipes.
    child.writeFD = input->writeEnd.release();
    child.readFD = output->readEnd.release();
    child.errorFD = error->readEnd.release();
    // Input is written, and output read on, without blocking (see the terminal launch).
    setNonBlocking(child.writeFD, true);
    setNonBlocking(child.readFD, true);
    return std::nullopt;
}

}  // namespace corvel
