/*
 * Writes a session's status file, reads it back, and judges from it whether a daemon still serves
 * a socket. writeStatus rewrites the file in place, so a reader can meet unfinished text;
 * readStatus and liveDaemonServes therefore read again after a short pause, for a fixed number of
 * attempts. liveDaemonServes follows a chain from the socket to the file, to the recorded process
 * id, to that process's executable, and a break anywhere makes the answer false.
 */
#include "record/status_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "util/io.h"

namespace corvel {
namespace {

// Five attempts with 2000 microseconds after each failed one bound the sleeping to roughly 10 ms
// before a reader gives up.
constexpr int rereadAttempts = 5;
constexpr useconds_t rereadPauseUs = 2000;

std::string fileName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string statusPathFor(const std::string& socketPath) {
    std::size_t slash = socketPath.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = socketPath.rfind('.');
    // A dot counts only after the first character of the last component. In "/tmp/a.b/s" the dot
    // is at 6 and the name starts at 9, so ".json" is added to the whole path.
    bool hasExtension = dot != std::string::npos && dot > nameStart;
    return (hasExtension ? socketPath.substr(0, dot) : socketPath) + ".json";
}

std::string encodeStatus(const StatusFields& fields) {
    nlohmann::json object = {
        {"session", fields.session}, {"daemon", fields.daemon}, {"pid", fields.pid},
        {"fg", fields.fg},           {"tty", fields.tty},       {"pipe", fields.pipe},
        {"shell", fields.shell},     {"dir", fields.dir},
    };
    // A path need not be UTF-8; its stray bytes become U+FFFD so that the file stays JSON.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeStatus(Session& session) {
    // getpid() records whichever process makes this call, so it has to be made in the daemon
    // itself, after any fork.
    std::string text = encodeStatus({
        .session = session.sessionID,
        .daemon = ::getpid(),
        .pid = session.childPID,
        .fg = session.foregroundGroup,
        .tty = session.slavePath,
        .pipe = session.pipeMode,
        .shell = session.shell,
        .dir = session.directory.value_or(""),
    });
    // Written in place, as readers expect, but never through a link planted at the path.
    OwnedFd file(::open(session.statusPath.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    // The open has already emptied the file, so a write that fails midway leaves text that does
    // not parse, not the previous status.
    bool written = file.get() >= 0 && writeAll(file.get(), asBytes(text));
    // Said once when writing starts to fail, not at every later attempt.
    if (!written && !session.statusWriteFailed) {
        // The message says that the status file could not be written, followed by its path and the
        // system's reason.
        writeMessage("не удалось записать файл состояния " + session.statusPath + ": " +
                     std::strerror(errno) + "\n");
    }
    session.statusWriteFailed = !written;
}

RecordedDaemon readRecordedDaemon(const std::string& text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    // Text that is not JSON returns with parsed still false, which tells liveDaemonServes to read
    // again. Valid JSON without a usable daemon sets parsed but no pid, and that answer is final.
    if (document.is_discarded()) return {};
    RecordedDaemon result;
    result.parsed = true;
    if (!document.is_object()) return result;
    auto daemon = document.find("daemon");
    if (daemon == document.end() || !daemon->is_number()) return result;
    // Any integral number counts, 7.0 too; values beyond the largest process id (or below 1)
    // cannot name a process.
    constexpr auto largestPid = std::numeric_limits<pid_t>::max();
    // The parser stores non-negative integers as unsigned and negative ones as signed, so a
    // negative number matches neither branch and leaves pid unset.
    if (daemon->is_number_unsigned()) {
        auto number = daemon->get<std::uint64_t>();
        if (number >= 1 && number <= largestPid) result.pid = static_cast<pid_t>(number);
    } else if (daemon->is_number_float()) {
        // The tests come before the cast, which is undefined for a double out of range: 7.0 gives
        // 7, while 7.5 gives no pid.
        auto number = daemon->get<double>();
        if (std::floor(number) == number && number >= 1 && number <= largestPid) {
            result.pid = static_cast<pid_t>(number);
        }
    }
    return result;
}

std::optional<std::string> readStatusFile(const std::string& path) { return readFileText(path); }

std::optional<StatusFields> decodeStatus(const std::string& text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    // A discarded parse is not an object either, so readStatus retries cut-short text and a
    // complete non-object alike.
    if (!document.is_object()) return std::nullopt;
    StatusFields fields;
    auto stringOf = [&](const char* key) {
        auto member = document.find(key);
        return member != document.end() && member->is_string() ? member->get<std::string>() : "";
    };
    // Only integers written as such count here: 7.0 reads as 0, unlike in readRecordedDaemon.
    auto integerOf = [&](const char* key) -> std::int64_t {
        auto member = document.find(key);
        return member != document.end() && member->is_number_integer() ? member->get<std::int64_t>() : 0;
    };
    fields.session = stringOf("session");
    fields.daemon = integerOf("daemon");
    fields.pid = integerOf("pid");
    fields.fg = integerOf("fg");
    fields.tty = stringOf("tty");
    auto pipe = document.find("pipe");
    // The type test must precede get<bool>(), which throws on a member of another type.
    fields.pipe = pipe != document.end() && pipe->is_boolean() && pipe->get<bool>();
    fields.shell = stringOf("shell");
    fields.dir = stringOf("dir");
    return fields;
}

std::optional<StatusFields> readStatus(const std::string& path) {
    for (int attempt = 0; attempt < rereadAttempts; ++attempt) {
        std::optional<std::string> text = readStatusFile(path);
        // A file that cannot be read ends the attempts at once; only text that does not decode is
        // worth another look.
        if (!text) return std::nullopt;
        if (std::optional<StatusFields> fields = decodeStatus(*text)) return fields;
        ::usleep(rereadPauseUs);
    }
    return std::nullopt;
}

bool isLiveProcessOf(pid_t pid, const std::string& programName) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. Ids below 1
    // are refused first because kill takes them as process groups, and 0, the caller's own group,
    // would seem alive.
    if (pid < 1 || ::kill(pid, 0) != 0) return false;
    std::string executable = platform::executableOf(pid);
    return !executable.empty() && fileName(executable) == programName;
}

bool liveDaemonServes(const std::string& socketPath, const std::string& statusPath) {
    struct stat info {};
    // This shows only that something exists at the path; a socket file outlives its daemon, hence
    // the checks that follow.
    if (::stat(socketPath.c_str(), &info) != 0) return false;
    RecordedDaemon recorded;
    // The file is rewritten in place, so a reader may catch it empty or cut short.
    for (int attempt = 0; attempt < rereadAttempts; ++attempt) {
        std::optional<std::string> text = readFileText(statusPath);
        if (!text) return false;
        recorded = readRecordedDaemon(*text);
        if (recorded.parsed) break;
        ::usleep(rereadPauseUs);
    }
    // Covers both a file that never parsed within the attempts and one that names no usable
    // process id.
    if (!recorded.pid) return false;
    // Only a process running this very program counts: after a daemon died its process id
    // may have gone to anything else.
    std::string ownName = fileName(platform::selfExecutable());
    // File names are compared without their directories, so a daemon started from another copy of
    // the program still counts.
    return !ownName.empty() && isLiveProcessOf(*recorded.pid, ownName);
}

}  // namespace corvel
