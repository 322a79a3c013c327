#include "client/session_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/daemon_end.h"
#include "client/daemon_launch.h"
#include "client/daemon_words.h"
#include "client/remote_target.h"
#include "client/session_directory.h"
#include "platform/platform.h"
#include "system/io.h"
#include "system/session_files.h"
#include "system/spawn.h"

namespace corvel {
namespace {

constexpr auto startTimeout = std::chrono::seconds(10);

using Messages = std::vector<std::string>;

// Reports a daemon that ended before it listened, in its own words when it had any. One that
// ends cleanly found the name served by another daemon, started meanwhile: this start did
// nothing, and the session is not the one asked for.
// The outcome: exists for a daemon that found the name taken, failed otherwise.
// Where this process ignores SIGCHLD, the daemon was reaped by the system and how it ended
// is not known (`status` is nothing): a live daemon serving the name then tells the two apart.
ErrandError reportEarlyEnd(const StartRequest& request, const std::string& words, std::optional<int> status,
                                    Messages& said) {
    bool cleanExit = status ? WIFEXITED(*status) && WEXITSTATUS(*status) == 0
                            : sessionServed(request.paths.socket, request.paths.status);
    relayDaemonWords(request.name, words, cleanExit ? "said" : "could not start", said);
    if (cleanExit) {
        said.push_back("session " + request.name + " already exists: another daemon started it at the same time");
        return ErrandError::exists;
    }
    if (words.find_first_not_of(" \r\n") == std::string::npos) {
        std::string how = !status              ? "ended (how is not known: this process ignores SIGCHLD)"
                          : WIFEXITED(*status) ? "exited with status " + std::to_string(WEXITSTATUS(*status))
                                               : "was ended by signal " + std::to_string(WTERMSIG(*status));
        said.push_back("session " + request.name + " could not start: its daemon " + how);
    }
    return ErrandError::startFailed;
}

// Appends what the non-blocking `fd` holds to `text`; false once it has reached end of file.
bool collect(int fd, std::string& text) {
    char buffer[4096];
    ssize_t n;
    while ((n = readRetrying(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return n != 0;
}

// The daemon writes its status file once it listens. Files left by an earlier daemon of the
// same name must not count: the file has to name this one. Started, the result names both.
std::optional<StartResult> startedAs(const StartRequest& request, pid_t daemon) {
    std::optional<StatusFields> status = readStatus(request.paths.status);
    if (!status || status->daemon != daemon || ::access(request.paths.socket.c_str(), F_OK) != 0) return std::nullopt;
    return StartResult{ErrandError::none, daemon, status->session, {}};
}

StartResult failure(Messages said, ErrandError error = ErrandError::startFailed) {
    return {error, 0, {}, std::move(said)};
}

// Waits for a daemon just started to come up, and says why when it does not. `errorRead` is
// its standard error, read until it listens.
StartResult awaitDaemon(const StartRequest& request, pid_t pid, int errorRead, const Deadline& deadline,
                        Messages said) {
    // What the daemon says before it listens is kept, to be shown if it does not come up.
    std::string words;
    bool errorOpen = true;
    while (!deadline.passed()) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
            collect(errorRead, words);
            std::optional<int> how;
            if (reaped == pid) how.emplace(status);
            ErrandError error = reportEarlyEnd(request, words, how, said);
            return failure(std::move(said), error);
        }
        if (std::optional<StartResult> started = startedAs(request, pid)) return *started;
        // Once its standard error is closed, poll only waits: a hung-up pipe would not.
        pollfd entry{errorOpen ? errorRead : -1, POLLIN, 0};
        if (::poll(&entry, 1, 5) > 0) errorOpen = collect(errorRead, words);
        // Without its status file nobody could find the session: the daemon is ended at once
        // rather than waited for.
        if (words.find(statusWriteFailure) != std::string::npos) {
            std::string ending = endDaemon(pid);
            removeSessionFiles(request.paths);  // what it had made before it could clean up
            collect(errorRead, words);
            relayDaemonWords(request.name, words, "could not start", said);
            said.push_back("session " + request.name + " could not start: " + ending);
            return failure(std::move(said));
        }
    }
    if (std::optional<StartResult> started = startedAs(request, pid)) return *started;
    std::string ending = endDaemon(pid);
    collect(errorRead, words);
    relayDaemonWords(request.name, words, "said", said);
    said.push_back("session " + request.name + " did not start in time (no status file from it after " +
                   std::to_string(startTimeout.count()) + " s); " + ending);
    return failure(std::move(said));
}

}  // namespace

StartResult startSession(const StartRequest& request) {
    Messages said;
    if (request.pipe && request.command.empty()) {
        return failure({"--pipe needs a program after --"}, ErrandError::badRequest);
    }
    if (std::optional<std::string> problem = whyNotWords(request)) {
        return failure({*problem}, ErrandError::badRequest);
    }
    if (std::optional<RemoteTarget> remote = remoteTarget(request.name)) {
        std::string reading = "session " + remote->name + " on " + remote->host;
        return failure({"session name '" + request.name + "' is read as " + reading +
                            ": corvel takes [USER@]HOST:NAME for a session on another machine"},
                       ErrandError::badName);
    }
    if (sessionServed(request.paths.socket, request.paths.status)) {
        return failure({"session " + request.name + " already exists"}, ErrandError::exists);
    }
    std::optional<Launch> launch = resolveLaunch(request, said);
    if (!launch) return failure(std::move(said));
    std::string daemon = request.daemon.empty() ? daemonExecutable() : request.daemon;
    std::array<int, 2> errorPipe{};
    if (platform::openPipe(errorPipe) != 0) {
        return failure({std::string("cannot start the daemon: ") + std::strerror(errno)});
    }
    OwnedFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
    // Both ends are close-on-exec, so only the daemon gets the writing end (as its standard
    // error): another program that this process starts meanwhile would otherwise hold it open.
    // Detached: its own session, no terminal, standard input and output on /dev/null; its
    // standard error comes here until it listens, so start-up failures can be reported.
    Spawn spawn;
    spawn.open(0, "/dev/null", O_RDONLY);
    spawn.open(1, "/dev/null", O_WRONLY);
    spawn.duplicate(errorWrite.get(), 2);
    WordsHandOver handOver;
    if (!handOver.open()) return failure({std::string("cannot start the daemon: ") + std::strerror(errno)});
    spawn.handOver(handOver);
    pid_t pid = 0;
    int result = spawn.start(&pid, daemon, daemonArguments(daemon, request, *launch), currentEnvironment());
    errorWrite.reset();
    if (result != 0) return failure({"cannot start " + daemon + ": " + std::strerror(result)});
    setNonBlocking(errorRead.get(), true);
    Deadline deadline{startTimeout};
    // A daemon that ends before it has taken them is reported as any early end.
    handOver.deliver(encodeLaunchWords(launchWords(request, *launch)), deadline);
    return awaitDaemon(request, pid, errorRead.get(), deadline, std::move(said));
}

}  // namespace corvel
