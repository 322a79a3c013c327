// The daemon's command-line reader: words separated by NUL bytes. Two oracles:
// - the command line as the daemon reads it (value, the --env/--arg scan, the shell);
// - a flag is only a flag where it is not a value: the same words handed over through
//   --settings-fd, as corvel hands a program's words, environment and labels, come back
//   exactly as they were given, and no option the daemon reads from its own command line
//   changes, whatever the words look like.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/command_line.h"

namespace {

using Words = std::vector<std::string>;

void checkCommandLine(const Words& words) {
    corvel::EnvAndArgs scanned = corvel::scanEnvAndArgs(words);
    if (scanned.environment.size() + scanned.execArguments.size() > words.size() / 2) std::abort();
    for (const char* option : {"--id", "--socket", "--dir", "--shell", "--exec", "--rows", "--cols", "--run-shell"}) {
        if (std::optional<std::string> found = corvel::value(words, option)) {
            if (!corvel::hasWord(words, option)) std::abort();
            if (std::optional<std::uint16_t> number = corvel::parseDimension(*found)) (void)*number;
        }
    }
    (void)corvel::chooseShell(words, nullptr);
}

// The words dealt out in turn to the program, its arguments, the environment, the labels and
// the revive command.
corvel::LaunchWords dealt(const Words& words) {
    corvel::LaunchWords launch;
    for (std::size_t i = 1; i < words.size(); ++i) {
        switch (i % 5) {
            case 0: launch.executable = words[i]; break;
            case 1: launch.arguments.push_back(words[i]); break;
            case 2: launch.environment.push_back(words[i]); break;
            case 3: launch.labels.push_back(words[i]); break;
            default: launch.reviveCommand = words[i]; break;
        }
    }
    return launch;
}

bool same(const corvel::LaunchWords& a, const corvel::LaunchWords& b) {
    return a.executable == b.executable && a.arguments == b.arguments && a.environment == b.environment &&
           a.labels == b.labels && a.reviveCommand == b.reviveCommand;
}

// The words through a pipe and --settings-fd, beside a daemon command line of corvel's form.
void checkHandedOver(const Words& words) {
    corvel::LaunchWords given = dealt(words);
    std::string bytes = corvel::encodeLaunchWords(given);
    std::optional<corvel::LaunchWords> decoded = corvel::decodeLaunchWords(bytes);
    if (!decoded || !same(*decoded, given)) std::abort();
    // What a pipe holds without a reader: larger inputs only check the codec.
    if (bytes.size() > 32768) return;
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) return;
    bool written = ::write(pipe[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(pipe[1]);
    if (!written) {
        ::close(pipe[0]);
        return;
    }
    const Words commandLine{"corvel-session", "--id", "x", "--socket", "/s.sock", "--keep-exited",
                            "--settings-fd", std::to_string(pipe[0]), "--exec-on-terminal"};
    std::optional<corvel::LaunchWords> read = corvel::launchWordsOf(commandLine);
    if (!read || !same(*read, given)) std::abort();
    if (corvel::hasWord(commandLine, "--pipe") || corvel::value(commandLine, "--run-shell") ||
        corvel::value(commandLine, "--id") != "x" || corvel::value(commandLine, "--socket") != "/s.sock") {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Words words{"corvel-session"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    checkCommandLine(words);
    checkHandedOver(words);
    // Any bytes on the descriptor: refused or read, never more words than NULs.
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (std::optional<corvel::LaunchWords> decoded = corvel::decodeLaunchWords(raw)) {
        std::size_t count = decoded->arguments.size() + decoded->environment.size() + decoded->labels.size();
        if (2 * count > words.size()) std::abort();
    }
    return 0;
}
