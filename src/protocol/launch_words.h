#pragma once

// The words a starter hands a daemon through its --settings-fd descriptor instead of its
// command line: the program and its arguments, the environment, the labels and a persisted
// session's revive command. Words on the command line are read as options wherever they
// stand; these never are, and nothing in them shows in the process list. The form: pairs of
// NUL-terminated strings, a key ("exec", "arg", "env", "label" or "revive") then its word, in
// order. Pure string rules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct LaunchWords {
    std::optional<std::string> executable;  // the program; else the login shell runs
    std::vector<std::string> arguments;     // the program's words after its path
    std::vector<std::string> environment;   // exactly the child's environment, K=V entries
    std::vector<std::string> labels;        // KEY=VALUE labels for the status file
    // With --persist: kept in the record, and typed (never run) at a revived session's prompt.
    std::optional<std::string> reviveCommand;
};

// The descriptor a started program finds its launch words on.
constexpr int launchWordsDescriptor = 3;

// The most bytes a daemon reads from the descriptor: more than any command line may carry.
constexpr std::size_t launchWordsLimit = std::size_t{16} * 1024 * 1024;

// Whether a revive command may be typed at a prompt without running: not empty, and no
// control character (a line end in it would run it).
bool typesWithoutRunning(std::string_view command);

// A word cannot carry a NUL byte: C strings end there.
std::string encodeLaunchWords(const LaunchWords& words);

// Nothing for an unknown key, a key without a word or bytes after the last NUL.
std::optional<LaunchWords> decodeLaunchWords(std::string_view bytes);

// The form on a stream that goes on afterwards (corvel proxy's standard input): the encoded
// words' length, 4 bytes big-endian, then the words.
std::string lengthPrefixed(const LaunchWords& words);
constexpr std::size_t lengthPrefixSize = 4;
// The length that such a prefix announces.
std::uint32_t prefixedLength(const std::array<char, lengthPrefixSize>& prefix);

}  // namespace corvel
