#include "client/session_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "client/session_directory.h"
#include "platform/platform.h"
#include "protocol/launch_words.h"
#include "system/io.h"
#include "system/session_files.h"
#include "system/spawn.h"

extern char** environ;

namespace corvel {
namespace {

constexpr auto startTimeout = std::chrono::seconds(10);
// How the daemon says that it cannot write its status file.
constexpr std::string_view statusWriteFailure = "не удалось записать файл состояния";
constexpr auto stopTimeout = std::chrono::milliseconds(1000);

using Messages = std::vector<std::string>;

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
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
bool checkProgram(const std::string& what, const std::string& given, const std::string& resolved, Messages& said) {
    std::optional<std::string> problem = resolved.find('/') == std::string::npos
                                             ? std::optional<std::string>("not found on PATH")
                                             : whyNotExecutable(resolved);
    if (problem) said.push_back("cannot run " + what + " " + given + ": " + *problem);
    return !problem;
}

// Where and what the session will run, with everything it names checked to exist; nothing,
// after saying why, when something does not.
std::optional<Launch> resolveLaunch(const StartRequest& request, Messages& said) {
    Launch launch;
    std::error_code ignored;
    launch.directory = request.workingDirectory
                           ? std::filesystem::absolute(*request.workingDirectory, ignored).string()
                           : std::filesystem::current_path(ignored).string();
    if (std::optional<std::string> problem = whyNotDirectory(launch.directory)) {
        said.push_back("cannot start the session in " + launch.directory + ": " + *problem);
        return std::nullopt;
    }
    const char* shellVariable = std::getenv("SHELL");
    bool fromVariable = !request.shell && shellVariable != nullptr && *shellVariable != '\0';
    std::string shell = request.shell.value_or(fromVariable ? shellVariable : "/bin/sh");
    launch.shell = resolveCommand(shell, launch.directory);
    if (!request.command.empty()) {
        launch.program = resolveCommand(request.command.front(), launch.directory);
        if (!checkProgram("program", request.command.front(), launch.program, said)) return std::nullopt;
    } else if (!checkProgram(fromVariable ? "the shell ($SHELL)" : "the shell", shell, launch.shell, said)) {
        return std::nullopt;
    }
    return launch;
}

// The daemon's own options only: every word the caller chose (the program's, the
// environment's, the labels) is handed over on a descriptor instead, where no word is read as
// an option and none is shown in the process list.
std::vector<std::string> daemonArguments(const std::string& daemon, const StartRequest& request, const Launch& launch) {
    // --keep-exited: a session whose program has ended stays until a client has read how it
    // ended, so that the status is not lost when nobody was attached. --answer-queries: a
    // program that asks its terminal something while none is attached is not left waiting.
    // --side-socket: watchers, senders and waiters come in without taking the session over.
    // --restore-on-request: corvel asks for a deleted socket file, so an idle session never
    // wakes to look for it, however many there are.
    std::vector<std::string> arguments{daemon, "--id", newSessionId(), "--socket", request.paths.socket,
                                       "--dir", launch.directory, "--shell", launch.shell, "--keep-exited",
                                       "--answer-queries", "--side-socket", "--restore-on-request",
                                       "--settings-fd", std::to_string(launchWordsDescriptor)};
    if (request.rows > 0 && request.columns > 0) {
        arguments.insert(arguments.end(), {"--rows", std::to_string(request.rows), "--cols", std::to_string(request.columns)});
    }
    // A program after --: behind pipes with --pipe, else on the terminal instead of the shell.
    if (!request.command.empty()) arguments.emplace_back(request.pipe ? "--pipe" : "--exec-on-terminal");
    return arguments;
}

LaunchWords launchWords(const StartRequest& request, const Launch& launch) {
    LaunchWords words;
    if (!request.command.empty()) {
        words.executable = launch.program;
        words.arguments.assign(request.command.begin() + 1, request.command.end());
    }
    words.environment = sessionEnvironment(environ, request.environment, request.name, request.directory);
    words.labels = request.labels;
    return words;
}

bool hasNul(const std::string& word) { return word.find('\0') != std::string::npos; }

// Why the request's own words cannot be handed over, or nothing when each is sound.
std::optional<std::string> whyNotWords(const StartRequest& request) {
    for (const std::string& label : request.labels) {
        if (std::optional<std::string> problem = whyNotLabel(label)) return problem;
    }
    for (const std::string& entry : request.environment) {
        if (std::optional<std::string> problem = whyNotEnvironmentEntry(entry)) return problem;
    }
    if (!request.command.empty() && request.command.front().empty()) return "the program after -- is an empty word";
    if (std::any_of(request.command.begin(), request.command.end(), hasNul)) return "a program's word holds a NUL byte";
    return std::nullopt;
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
        {"не удалось прочитать слова запуска из --settings-fd", "cannot read the launch words from --settings-fd"},
    };
    for (const Gloss& gloss : glosses) {
        if (line.starts_with(gloss.russian)) {
            return line + " (" + std::string(gloss.english) + line.substr(gloss.russian.size()) + ")";
        }
    }
    return line;
}

// Repeats what the daemon wrote before it listened, a line at a time, as our own messages.
// Its child, failing before it runs the shell, calls itself "corvel": that name is taken off,
// as is the daemon's own.
void relayDaemonWords(const StartRequest& request, const std::string& words, const std::string& lead, Messages& said) {
    const std::string opening = "session " + request.name + " " + lead + ": ";
    std::size_t start = 0;
    while (start < words.size()) {
        std::size_t end = words.find('\n', start);
        if (end == std::string::npos) end = words.size();
        std::string line = words.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        for (const char* prefix : {"corvel-session: ", "corvel: "}) {
            if (line.starts_with(prefix)) line.erase(0, std::strlen(prefix));
        }
        if (!line.empty()) said.push_back(opening + withEnglish(line));
    }
}

// Reports a daemon that ended before it listened, in its own words when it had any. One that
// ends cleanly found the name served by another daemon, started meanwhile: this start did
// nothing, and the session is not the one asked for.
// The outcome: exists for a daemon that found the name taken, failed otherwise.
// Where this process ignores SIGCHLD, the daemon was reaped by the system and how it ended
// is not known (`status` is nothing): a live daemon serving the name then tells the two apart.
StartResult::Outcome reportEarlyEnd(const StartRequest& request, const std::string& words, std::optional<int> status,
                                    Messages& said) {
    bool cleanExit = status ? WIFEXITED(*status) && WEXITSTATUS(*status) == 0
                            : sessionServed(request.paths.socket, request.paths.status);
    relayDaemonWords(request, words, cleanExit ? "said" : "could not start", said);
    if (cleanExit) {
        said.push_back("session " + request.name + " already exists: another daemon started it at the same time");
        return StartResult::Outcome::exists;
    }
    if (words.find_first_not_of(" \r\n") == std::string::npos) {
        std::string how = !status              ? "ended (how is not known: this process ignores SIGCHLD)"
                          : WIFEXITED(*status) ? "exited with status " + std::to_string(WEXITSTATUS(*status))
                                               : "was ended by signal " + std::to_string(WTERMSIG(*status));
        said.push_back("session " + request.name + " could not start: its daemon " + how);
    }
    return StartResult::Outcome::failed;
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
// A daemon that has ended is never signalled: where SIGCHLD is ignored the system reaps it at
// once, and its process id may by now be another's.
std::string endDaemon(pid_t pid) {
    std::string which = "its daemon (pid " + std::to_string(pid) + ")";
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) return which + " had ended";
    ::kill(pid, SIGTERM);
    if (reapWithin(pid, stopTimeout)) return "ended " + which;
    ::kill(pid, SIGKILL);
    if (reapWithin(pid, stopTimeout)) return "killed " + which + ", which ignored SIGTERM";
    return which + " did not end even on SIGKILL";
}

// The daemon writes its status file once it listens. Files left by an earlier daemon of the
// same name must not count: the file has to name this one. Started, the result names both.
std::optional<StartResult> startedAs(const StartRequest& request, pid_t daemon) {
    std::optional<StatusFields> status = readStatus(request.paths.status);
    if (!status || status->daemon != daemon || ::access(request.paths.socket.c_str(), F_OK) != 0) return std::nullopt;
    return StartResult{StartResult::Outcome::started, daemon, status->session, {}};
}

StartResult failure(Messages said, StartResult::Outcome outcome = StartResult::Outcome::failed) {
    return {outcome, 0, {}, std::move(said)};
}

}  // namespace

std::string comparableDirectory(const std::string& path) {
    std::error_code ignored;
    std::filesystem::path normal = std::filesystem::absolute(path, ignored).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal.string();
}

std::vector<std::string> sessionEnvironment(char** callerEnvironment, const std::vector<std::string>& extra,
                                            const std::string& name, const std::string& directory) {
    static const std::string forwarded[] = {"TERM", "COLORTERM", "LANG", "HOME", "USER", "LOGNAME",
                                            "SHELL", "PATH", "TMPDIR", "XDG_RUNTIME_DIR"};
    auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** entry = callerEnvironment; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string key = keyOf(text);
        bool safe = key.starts_with("LC_") ||
                    std::find(std::begin(forwarded), std::end(forwarded), key) != std::end(forwarded);
        if (safe) environment.push_back(text);
    }
    // The session's own name and directory come last: an --env that happens to carry another
    // session's values (copied from a shell inside it, say) must not make this one look like it.
    std::vector<std::string> entries = extra;
    entries.push_back("CORVEL_SESSION=" + name);
    entries.push_back("CORVEL_DIR=" + comparableDirectory(directory));
    for (const std::string& entry : entries) {
        std::erase_if(environment, [&](const std::string& e) { return keyOf(e) == keyOf(entry); });
        environment.push_back(entry);
    }
    return environment;
}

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

std::string daemonExecutable() {
    std::filesystem::path self = platform::selfExecutable();
    std::string beside = (self.parent_path() / "corvel-session").string();
    if (!self.empty() && isExecutableFile(beside)) return beside;
    return searchPath("corvel-session");
}

std::optional<std::string> whyNotLabel(const std::string& label) {
    if (isLabel(label)) return std::nullopt;
    return "a label is KEY=VALUE (KEY of letters, digits and .-_/; a value of UTF-8 text without control characters)";
}

std::optional<std::string> whyNotEnvironmentEntry(const std::string& entry) {
    std::size_t equals = entry.find('=');
    if (equals != std::string::npos && equals > 0 && !hasNul(entry)) return std::nullopt;
    return "an environment entry is K=V (K not empty, no NUL byte)";
}

namespace {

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
            std::optional<int> how = reaped == pid ? std::optional<int>(status) : std::nullopt;
            StartResult::Outcome outcome = reportEarlyEnd(request, words, how, said);
            return failure(std::move(said), outcome);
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
            relayDaemonWords(request, words, "could not start", said);
            said.push_back("session " + request.name + " could not start: " + ending);
            return failure(std::move(said));
        }
    }
    if (std::optional<StartResult> started = startedAs(request, pid)) return *started;
    std::string ending = endDaemon(pid);
    collect(errorRead, words);
    relayDaemonWords(request, words, "said", said);
    said.push_back("session " + request.name + " did not start in time (no status file from it after " +
                   std::to_string(startTimeout.count()) + " s); " + ending);
    return failure(std::move(said));
}

}  // namespace

StartResult startSession(const StartRequest& request) {
    Messages said;
    if (request.pipe && request.command.empty()) {
        return failure({"--pipe needs a program after --"}, StartResult::Outcome::usage);
    }
    if (std::optional<std::string> problem = whyNotWords(request)) {
        return failure({*problem}, StartResult::Outcome::usage);
    }
    if (sessionServed(request.paths.socket, request.paths.status)) {
        return failure({"session " + request.name + " already exists"}, StartResult::Outcome::exists);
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

namespace {

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF): the status
// file writes other bytes as U+FFFD, and a label changed so would match no `ls --label`.
bool isUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 0;
        if (length == 0 || text.size() - at < length) return false;
        // The second byte's range depends on the lead; the others are 0x80-0xBF.
        unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
        for (std::size_t k = 1; k < length; ++k) {
            auto byte = static_cast<unsigned char>(text[at + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf)) return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

bool isLabel(const std::string& label) {
    std::size_t equals = label.find('=');
    auto keyCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr(".-_/", c) != nullptr);
    };
    bool keyValid = equals != std::string::npos && equals > 0 &&
                    std::all_of(label.begin(), label.begin() + static_cast<std::ptrdiff_t>(equals), keyCharacter);
    bool valueValid =
        std::none_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return keyValid && valueValid && isUtf8(label);
}

}  // namespace corvel
