// corvel new: starts a corvel-session daemon detached from this terminal and waits until it
// serves its socket, or reports why it could not start. The starting itself is the client
// library's (client/session_start.h), shared with libcorvel.

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "client/session_start.h"
#include "corvel/commands.h"
#include "corvel/json_report.h"

namespace corvel::tool {
namespace {

// The daemon listens: its identifier and process id, for a script to hold on to.
void reportStarted(const Target& target, const StartResult& started) {
    if (!reportingJson()) return;
    reportResult({{"name", target.name}, {"action", "started"}, {"session", started.session},
                  {"daemon", started.daemon}, {"socket", target.paths.socket}});
}

}  // namespace

int newSession(const Target& target, const NewOptions& options) {
    StartRequest request;
    request.name = target.name;
    request.directory = target.directory;
    request.paths = target.paths;
    request.workingDirectory = options.workingDirectory;
    request.shell = options.shell;
    request.environment = options.environment;
    request.labels = options.labels;
    request.pipe = options.pipe;
    request.command = options.command;
    winsize size{};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        request.rows = size.ws_row;
        request.columns = size.ws_col;
    }
    StartResult result = startSession(request);
    if (result.error != ErrandError::none) noteFailure(jsonCodeFor(ErrandFailure::of(result.error)));
    for (const std::string& line : result.messages) tellUser("corvel: " + line);
    if (result.error == ErrandError::none) reportStarted(target, result);
    return exitStatusFor(result.error);
}

}  // namespace corvel::tool
