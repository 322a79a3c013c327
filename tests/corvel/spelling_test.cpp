#include "corvel/spelling.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
    const std::tuple<const char*, const char*, std::size_t> cases[] = {
        {"", "", 0},          {"attach", "attach", 0}, {"atach", "attach", 1}, {"attachh", "attach", 1},
        {"atxach", "attach", 1}, {"attahc", "attach", 1}, {"", "ls", 2},      {"kill", "dump", 4},
        {"ca", "abc", 3},
    };
    for (const auto& [a, b, distance] : cases) {
        EXPECT_EQ(editDistance(a, b), distance) << a << " / " << b;
        EXPECT_EQ(editDistance(b, a), distance) << b << " / " << a;
    }
}

TEST(ClosestWord, SuggestsOnlyAWordThatIsClose) {
    const std::vector<std::string> commands{"new", "attach", "open", "detach", "ls", "kill", "dump"};
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"atach", "attach"}, {"lss", "ls"},       {"kil", "kill"}, {"dupm", "dump"}, {"opne", "open"},
        {"detahc", "detach"}, {"xyzzy", std::nullopt}, {"q", std::nullopt},  // one edit is the whole word
        {"remove", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(closestWord(word, commands), expected) << word;
}

}  // namespace
}  // namespace corvel
