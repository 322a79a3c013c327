#include "client/launch_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "client/session_start.h"

namespace corvel {
namespace {

bool hasNul(const std::string& word) {
    return word.find('\0') != std::string::npos;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF): the status
// file writes other bytes as U+FFFD, and a label changed so would match no `ls --label`.
bool isUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80   ? 1
                             : lead < 0xc2 ? 0
                             : lead < 0xe0 ? 2
                             : lead < 0xf0 ? 3
                             : lead < 0xf5 ? 4
                                           : 0;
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

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool isLabel(const std::string& label) {
    std::size_t equals = label.find('=');
    auto keyCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               (c != '\0' && std::strchr(".-_/", c) != nullptr);
    };
    bool keyValid = equals != std::string::npos && equals > 0 &&
                    std::all_of(label.begin(), label.begin() + static_cast<std::ptrdiff_t>(equals),
                                keyCharacter);
    bool valueValid = std::none_of(label.begin(), label.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    return keyValid && valueValid && isUtf8(label);
}

std::optional<std::string> whyNotLabel(const std::string& label) {
    if (isLabel(label)) return std::nullopt;
    return "a label is KEY=VALUE (KEY of letters, digits and .-_/; a value of UTF-8 text without "
           "control characters)";
}

std::optional<std::string> whyNotEnvironmentEntry(const std::string& entry) {
    std::size_t equals = entry.find('=');
    if (equals != std::string::npos && equals > 0 && !hasNul(entry)) return std::nullopt;
    return "an environment entry is K=V (K not empty, no NUL byte)";
}

std::optional<std::string> whyNotWords(const StartRequest& request) {
    for (const std::string& label : request.labels) {
        if (std::optional<std::string> problem = whyNotLabel(label)) return problem;
    }
    for (const std::string& entry : request.environment) {
        if (std::optional<std::string> problem = whyNotEnvironmentEntry(entry)) return problem;
    }
    if (!request.command.empty() && request.command.front().empty())
        return "the program after -- is an empty word";
    if (std::any_of(request.command.begin(), request.command.end(), hasNul))
        return "a program's word holds a NUL byte";
    if (request.reviveCommand && !request.persist) return "--revive-command needs --persist";
    if (request.reviveCommand && !typesWithoutRunning(*request.reviveCommand))
        return "the revive command is empty or holds a control character (a line end would run it)";
    return std::nullopt;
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

namespace {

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
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "no such file" : std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (::access(path.c_str(), X_OK) != 0) return "it is not executable";
    return missingInterpreter(path);
}

std::optional<std::string> whyNotDirectory(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "no such directory" : std::strerror(errno);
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
bool checkProgram(const std::string& what, const std::string& given, const std::string& resolved,
                  std::vector<std::string>& said) {
    std::optional<std::string> problem = resolved.find('/') == std::string::npos
                                             ? std::optional<std::string>("not found on PATH")
                                             : whyNotExecutable(resolved);
    if (problem) said.push_back("cannot run " + what + " " + given + ": " + *problem);
    return !problem;
}

}  // namespace

std::optional<Launch> resolveLaunch(const StartRequest& request, std::vector<std::string>& said) {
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
        if (!checkProgram("program", request.command.front(), launch.program, said))
            return std::nullopt;
    } else if (!checkProgram(fromVariable ? "the shell ($SHELL)" : "the shell", shell, launch.shell,
                             said)) {
        return std::nullopt;
    }
    return launch;
}

}  // namespace corvel
