// corvel new: starts a corvel-session daemon detached from this terminal and waits until it
// serves its socket, or reports why it could not start. The starting itself is the client
// library's (client/session_start.h), shared with libcorvel.

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "client/session_start.h"
#include "corvel/commands.h"

namespace corvel::tool {

int newSession(const Target& target, const NewOptions& options) {
    StartRequest request;
    request.name = target.name;
    request.directory = target.directory;
    request.paths = target.paths;
    request.workingDirectory = options.workingDirectory;
    request.shell = options.shell;
    request.environment = options.environment;
    request.pipe = options.pipe;
    request.command = options.command;
    winsize size{};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        request.rows = size.ws_row;
        request.columns = size.ws_col;
    }
    StartResult result = startSession(request);
    for (const std::string& line : result.messages) tellUser("corvel: " + line);
    switch (result.outcome) {
        case StartResult::Outcome::started: return exitWith::ok;
        case StartResult::Outcome::usage: return exitWith::usage;
        case StartResult::Outcome::failed: break;
    }
    return exitWith::failed;
}

}  // namespace corvel::tool
