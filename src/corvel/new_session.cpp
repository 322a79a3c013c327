// corvel new: starts a corvel-session daemon detached from this terminal and waits until it
// serves its socket, or reports why it could not start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "system/spawn.h"
#include "corvel/commands.h"
#include "corvel/json_report.h"
#include "system/session_files.h"
#include "platform/platform.h"
#include "system/io.h"

extern char** environ;

namespace corvel::tool {
namespace {

constexpr auto startTimeout = std::chrono::seconds(10);
// How the daemon says that it cannot write its status file.
constexpr std::string_view statusWriteFailure = "не удалось записать файл состояния";
constexpr auto stopTimeout = std::chrono::milliseconds(1000);

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// corvel-session beside this executable, else on PATH.
std::string daemonExecutable() {
    std::filesystem::path self = platform::selfExecutable();
    std::string beside = (self.parent_path() / "corvel-session").string();
    if (!self.empty() && isExecutableFile(beside)) return beside;
    return searchPath("corvel-session");
}

std::string newSessionId() {
    std::array<unsigned char, 16> bytes{};
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// What a new session runs and where, resolved as the daemon will use it.
struct Launch {
    std::string directory;
    std::string shell;
    std::string program;  // pipe mode only
};

// Why the file at `path` cannot be run, or nothing when it can.
// A script whose "#!" line names a program that is not there fails to start with ENOENT,
// as if the script itself were missing: that program is named instead.
std::optional<std::string> missingInterpreter(const std::string& path) {
    std::ifstream script(path);
    std::string line;
    if (!std::getline(script, line) || !line.starts_with("#!")) return std::nullopt;
    std::size_t start = line.find_first_not_of(" \t", 2);
    if (start == std::string::npos) return std::nullopt;
    std::string interpreter = line.substr(start, line.find_first_of(" \t\r", start) - start);
    if (::access(interpreter.c_str(), F_OK) == 0) return std::nullopt;
    return "its interpreter " + interpreter + " (named on its #! line) does not exist";
}

std::optional<std::string> whyNotExecutable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (::access(path.c_str(), X_OK) != 0) return "it is not executable";
    return missingInterpreter(path);
}

std::optional<std::string> whyNotDirectory(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? "no such directory" : std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "it is not a directory";
    if (::access(path.c_str(), X_OK) != 0) return "it cannot be entered (permission denied)";
    return std::nullopt;
}

// A command found on PATH, or a path. The daemon starts the program in the session's
// directory, so a relative path is taken from there.
std::string resolveCommand(const std::string& command, const std::string& directory) {
    std::string found = searchPath(command);
    if (found.find('/') == std::string::npos || found.front() == '/') return found;
    return (std::filesystem::path(directory) / found).lexically_normal().string();
}

// Checks a program before anything starts; on a problem says what and returns false.
bool checkProgram(const std::string& what, const std::string& given, const std::string& resolved) {
    std::optional<std::string> problem = resolved.find('/') == std::string::npos
                                             ? std::optional<std::string>("not found on PATH")
                                             : whyNotExecutable(resolved);
    if (problem) tellUser("corvel: cannot run " + what + " " + given + ": " + *problem);
    return !problem;
}

// Where and what the session will run, with everything it names checked to exist; nothing,
// after saying why, when something does not.
std::optional<Launch> resolveLaunch(const NewOptions& options) {
    Launch launch;
    std::error_code ignored;
    launch.directory = options.workingDirectory ? std::filesystem::absolute(*options.workingDirectory, ignored).string()
                                                : std::filesystem::current_path(ignored).string();
    if (std::optional<std::string> problem = whyNotDirectory(launch.directory)) {
        tellUser("corvel: cannot start the session in " + launch.directory + ": " + *problem);
        return std::nullopt;
    }
    const char* shellVariable = std::getenv("SHELL");
    bool fromVariable = !options.shell && shellVariable != nullptr && *shellVariable != '\0';
    std::string shell = options.shell.value_or(fromVariable ? shellVariable : "/bin/sh");
    launch.shell = resolveCommand(shell, launch.directory);
    if (!options.command.empty()) {
        launch.program = resolveCommand(options.command.front(), launch.directory);
        if (!checkProgram("program", options.command.front(), launch.program)) return std::nullopt;
    } else if (!checkProgram(fromVariable ? "the shell ($SHELL)" : "the shell", shell, launch.shell)) {
        return std::nullopt;
    }
    return launch;
}

std::vector<std::string> daemonArguments(const std::string& daemon, const Target& target, const Launch& launch,
                                         const NewOptions& options) {
    // --keep-exited: a session whose program has ended stays until a client has read how it
    // ended, so that the status is not lost when nobody was attached. --answer-queries: a
    // program that asks its terminal something while none is attached is not left waiting.
    // --side-socket: watchers, senders and waiters come in without taking the session over.
    // --restore-on-request: corvel asks for a deleted socket file, so an idle session never
    // wakes to look for it, however many there are.
    std::vector<std::string> arguments{daemon, "--id", newSessionId(), "--socket", target.paths.socket,
                                       "--dir", launch.directory, "--shell", launch.shell, "--keep-exited",
                                       "--answer-queries", "--side-socket", "--restore-on-request"};
    winsize size{};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        arguments.insert(arguments.end(), {"--rows", std::to_string(size.ws_row), "--cols", std::to_string(size.ws_col)});
    }
    for (const std::string& entry : sessionEnvironment(environ, options.environment, target)) {
        arguments.insert(arguments.end(), {"--env", entry});
    }
    for (const std::string& label : options.labels) arguments.insert(arguments.end(), {"--label", label});
    // A program after --: behind pipes with --pipe, else on the terminal instead of the shell.
    if (!options.command.empty()) {
        arguments.insert(arguments.end(), {options.pipe ? "--pipe" : "--exec-on-terminal", "--exec", launch.program});
        for (auto word = options.command.begin() + 1; word != options.command.end(); ++word) {
            arguments.insert(arguments.end(), {"--arg", *word});
        }
    }
    return arguments;
}

// The daemon's messages are Russian; each is shown as it is, with its meaning in English
// beside it: the English lead, then the rest of the line (a path, a system error) as it came.
std::string withEnglish(const std::string& line) {
    struct Gloss {
        std::string_view russian, english;
    };
    // Longer leads before the shorter ones they begin with.
    static constexpr Gloss glosses[] = {
        {"не удалось поднять сокет", "cannot create the socket"},
        {"слишком длинный путь сокета", "the socket path is too long"},
        {"не удалось захватить файл блокировки", "cannot lock"},
        {"не удалось открыть pty", "cannot open a pseudo-terminal"},
        {"не удалось создать каналы", "cannot create pipes"},
        {"не удалось запустить шелл", "cannot run the shell"},
        {"не удалось запустить", "cannot start"},
        {"не удалось назначить управляющий терминал", "cannot take the terminal as its controlling terminal"},
        {"не удалось записать файл состояния", "cannot write the status file"},
        {"режим труб требует --exec", "pipe mode needs --exec"},
    };
    for (const Gloss& gloss : glosses) {
        if (line.starts_with(gloss.russian)) {
            return line + " (" + std::string(gloss.english) + line.substr(gloss.russian.size()) + ")";
        }
    }
    return line;
}

// Repeats what the daemon wrote before it listened, a line at a time, as corvel's own
// messages. Its child, failing before it runs the shell, calls itself "corvel": that name
// is taken off, as is the daemon's own.
void relayDaemonWords(const Target& target, const std::string& said, const std::string& lead) {
    const std::string opening = "corvel: session " + target.name + " " + lead + ": ";
    std::size_t start = 0;
    while (start < said.size()) {
        std::size_t end = said.find('\n', start);
        if (end == std::string::npos) end = said.size();
        std::string line = said.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        for (const char* prefix : {"corvel-session: ", "corvel: "}) {
            if (line.starts_with(prefix)) line.erase(0, std::strlen(prefix));
        }
        if (!line.empty()) tellUser(opening + withEnglish(line));
    }
}

// Reports a daemon that ended before it listened, in its own words when it had any. One that
// ends cleanly found the name served by another daemon, started meanwhile: this start did
// nothing, and the session is not the one asked for.
int reportEarlyEnd(const Target& target, const std::string& said, int status) {
    bool cleanExit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    relayDaemonWords(target, said, cleanExit ? "said" : "could not start");
    if (cleanExit) {
        noteFailure(errorCode::exists);
        tellUser("corvel: session " + target.name + " already exists: another daemon started it at the same time");
        return exitWith::failed;
    }
    if (said.find_first_not_of(" \r\n") == std::string::npos) {
        std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                            : "was ended by signal " + std::to_string(WTERMSIG(status));
        tellUser("corvel: session " + target.name + " could not start: its daemon " + how);
    }
    return exitWith::failed;
}

// Appends what the non-blocking `fd` holds to `text`; false once it has reached end of file.
bool collect(int fd, std::string& text) {
    char buffer[4096];
    ssize_t n;
    while ((n = readRetrying(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return n != 0;
}

// Reaps the child `pid` if it ends within `timeout`; true once it is gone.
bool reapWithin(pid_t pid, std::chrono::milliseconds timeout) {
    Deadline deadline{timeout};
    for (;;) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) return true;
        if (deadline.passed()) return false;
        ::poll(nullptr, 0, 10);
    }
}

// Ends a daemon that never came up, so that it does not linger with its shell: SIGTERM lets
// it hang up the shell and remove its files; one that is still there a second later gets
// SIGKILL. Returns how it ended, in words for the message.
std::string endDaemon(pid_t pid) {
    std::string which = "its daemon (pid " + std::to_string(pid) + ")";
    ::kill(pid, SIGTERM);
    if (reapWithin(pid, stopTimeout)) return "ended " + which;
    ::kill(pid, SIGKILL);
    if (reapWithin(pid, stopTimeout)) return "killed " + which + ", which ignored SIGTERM";
    return which + " did not end even on SIGKILL";
}

// The daemon writes its status file once it listens. Files left by an earlier daemon of the
// same name must not count: the file has to name this one.
bool listensAsDaemon(const Target& target, pid_t daemon) {
    std::optional<StatusFields> status = readStatus(target.paths.status);
    return status && status->daemon == daemon && ::access(target.paths.socket.c_str(), F_OK) == 0;
}

}  // namespace

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::string searchPath(const std::string& command) {
    if (command.find('/') != std::string::npos) return command;
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = directories.find(':', start);
        std::string directory = directories.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + command;
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string::npos) return command;
        start = end + 1;
    }
}


// The daemon listens: its identifier and process id, for a script to hold on to.
void reportStarted(const Target& target) {
    if (!reportingJson()) return;
    StatusFields status = readStatus(target.paths.status).value_or(StatusFields{});
    reportResult({{"name", target.name}, {"action", "started"}, {"session", status.session},
                  {"daemon", status.daemon}, {"socket", target.paths.socket}});
}

int startSession(const Target& target, const NewOptions& options) {
    if (options.pipe && options.command.empty()) {
        tellUser("corvel: --pipe needs a program after --");
        return exitWith::usage;
    }
    if (sessionAlive(target)) {
        noteFailure(errorCode::exists);
        tellUser("corvel: session " + target.name + " already exists");
        return exitWith::failed;
    }
    std::optional<Launch> launch = resolveLaunch(options);
    if (!launch) return exitWith::failed;
    std::string daemon = daemonExecutable();
    std::array<int, 2> errorPipe{};
    if (::pipe(errorPipe.data()) != 0) {
        tellUser(std::string("corvel: cannot start the daemon: ") + std::strerror(errno));
        return exitWith::failed;
    }
    OwnedFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
    // Detached: its own session, no terminal, standard input and output on /dev/null; its
    // standard error comes here until it listens, so start-up failures can be reported.
    Spawn spawn;
    spawn.open(0, "/dev/null", O_RDONLY);
    spawn.open(1, "/dev/null", O_WRONLY);
    spawn.duplicate(errorWrite.get(), 2);
    pid_t pid = 0;
    int result = spawn.start(&pid, daemon, daemonArguments(daemon, target, *launch, options), currentEnvironment());
    errorWrite.reset();
    if (result != 0) {
        tellUser("corvel: cannot start " + daemon + ": " + std::strerror(result));
        return exitWith::failed;
    }
    setNonBlocking(errorRead.get(), true);

    // What the daemon says before it listens is kept, to be shown if it does not come up.
    std::string said;
    bool errorOpen = true;
    Deadline deadline{startTimeout};
    while (!deadline.passed()) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            collect(errorRead.get(), said);
            return reportEarlyEnd(target, said, status);
        }
        if (listensAsDaemon(target, pid)) return exitWith::ok;
        // Once its standard error is closed, poll only waits: a hung-up pipe would not.
        pollfd entry{errorOpen ? errorRead.get() : -1, POLLIN, 0};
        if (::poll(&entry, 1, 5) > 0) errorOpen = collect(errorRead.get(), said);
        // Without its status file nobody could find the session: the daemon is ended at once
        // rather than waited for.
        if (said.find(statusWriteFailure) != std::string::npos) {
            std::string ending = endDaemon(pid);
            removeSessionFiles(target.paths);  // what it had made before it could clean up
            collect(errorRead.get(), said);
            relayDaemonWords(target, said, "could not start");
            tellUser("corvel: session " + target.name + " could not start: " + ending);
            return exitWith::failed;
        }
    }
    if (listensAsDaemon(target, pid)) return exitWith::ok;
    std::string ending = endDaemon(pid);
    collect(errorRead.get(), said);
    relayDaemonWords(target, said, "said");
    tellUser("corvel: session " + target.name + " did not start in time (no status file from it after " +
           std::to_string(startTimeout.count()) + " s); " + ending);
    return exitWith::failed;
}

int newSession(const Target& target, const NewOptions& options) {
    int status = startSession(target, options);
    if (status == exitWith::ok) reportStarted(target);
    if (status == exitWith::failed) noteFailure(errorCode::startFailed);
    return status;
}

}  // namespace corvel::tool
