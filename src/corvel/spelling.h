#pragma once

// Suggestions for a mistyped word, such as a command name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// The number of single-character insertions, deletions, substitutions and swaps of two
// neighbours that turn `a` into `b` (the optimal string alignment distance).
std::size_t editDistance(std::string_view a, std::string_view b);

// The candidate closest to `word`, when one is close enough to be what was meant: at most
// two edits away and fewer edits than the word has characters. Ties go to the earlier.
std::optional<std::string> closestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace corvel
