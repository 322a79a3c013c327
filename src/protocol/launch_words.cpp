#include "protocol/launch_words.h"

#include <algorithm>
#include <array>

#include "protocol/frame.h"

namespace corvel {
namespace {

constexpr std::string_view executableKey = "exec", argumentKey = "arg", environmentKey = "env", labelKey = "label",
                           reviveKey = "revive";

void appendPair(std::string& bytes, std::string_view key, std::string_view word) {
    bytes.append(key);
    bytes += '\0';
    bytes.append(word);
    bytes += '\0';
}

// The next NUL-terminated string from `at`, stepping over it; nothing when no NUL ends it.
std::optional<std::string_view> nextString(std::string_view bytes, std::size_t& at) {
    std::size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = bytes.substr(at, end - at);
    at = end + 1;
    return text;
}

}  // namespace

bool typesWithoutRunning(std::string_view command) {
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    return !command.empty() && std::none_of(command.begin(), command.end(), control);
}

std::string encodeLaunchWords(const LaunchWords& words) {
    std::string bytes;
    if (words.executable) appendPair(bytes, executableKey, *words.executable);
    for (const std::string& word : words.arguments) appendPair(bytes, argumentKey, word);
    for (const std::string& entry : words.environment) appendPair(bytes, environmentKey, entry);
    for (const std::string& label : words.labels) appendPair(bytes, labelKey, label);
    if (words.reviveCommand) appendPair(bytes, reviveKey, *words.reviveCommand);
    return bytes;
}

std::string lengthPrefixed(const LaunchWords& words) {
    std::string encoded = encodeLaunchWords(words);
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((encoded.size() >> shift) & 0xff);
    return bytes + encoded;
}

std::uint32_t prefixedLength(const std::array<char, lengthPrefixSize>& prefix) {
    return readU32BigEndian(reinterpret_cast<const std::uint8_t*>(prefix.data()));
}

std::optional<LaunchWords> decodeLaunchWords(std::string_view bytes) {
    LaunchWords words;
    const std::array<std::pair<std::string_view, std::vector<std::string>*>, 3> lists{
        {{argumentKey, &words.arguments}, {environmentKey, &words.environment}, {labelKey, &words.labels}}};
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::optional<std::string_view> key = nextString(bytes, at);
        std::optional<std::string_view> word = key ? nextString(bytes, at) : std::nullopt;
        if (!word) return std::nullopt;
        if (*key == executableKey || *key == reviveKey) {
            (*key == executableKey ? words.executable : words.reviveCommand) = std::string(*word);
            continue;
        }
        auto list = std::find_if(lists.begin(), lists.end(), [&](const auto& entry) { return entry.first == *key; });
        if (list == lists.end()) return std::nullopt;
        list->second->emplace_back(*word);
    }
    return words;
}

}  // namespace corvel
