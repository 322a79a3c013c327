/*
 * Splits a word into host and session name at the first colon, or after the closing bracket when
 * the host is bracketed, and quotes words for a shell.
 */
#include "client/remote_target.h"

namespace corvel {

std::optional<RemoteTarget> remoteTarget(std::string_view word) {
    std::size_t bracket = word.find('[');
    std::size_t colon = word.find(':');
    // A bracket counts only at the start of the host or right after an @. In a:b[1] it follows the
    // colon, so the host is a and the name b[1].
    bool bracketed = bracket != std::string_view::npos && bracket < colon &&
                     (bracket == 0 || word[bracket - 1] == '@');
    if (bracketed) {
        std::size_t close = word.find("]:", bracket);
        if (close == std::string_view::npos || close == bracket + 1) return std::nullopt;
        // The brackets are dropped: user@[::1]:work gives the host user@::1 and the name work.
        std::string host = std::string(word.substr(0, bracket)) + std::string(word.substr(bracket + 1, close - bracket - 1));
        return RemoteTarget{host, std::string(word.substr(close + 2))};
    }
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return RemoteTarget{std::string(word.substr(0, colon)), std::string(word.substr(colon + 1))};
}

std::string shellQuoted(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added, and a new one opened.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace corvel
