#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace corvel {

// Hands `strings` to `body` as a null-terminated vector of C strings, the shape of the
// argument and environment vectors of execv and posix_spawn. The copies live only while
// `body` runs; its result is returned unchanged.
template <typename Body>
auto withCStringArray(const std::vector<std::string>& strings, Body body) {
    std::vector<char*> slots;
    slots.reserve(strings.size() + 1);
    for (const std::string& s : strings) slots.push_back(::strdup(s.c_str()));
    slots.push_back(nullptr);
    struct Release {
        std::vector<char*>& slots;
        ~Release() {
            for (char* slot : slots) std::free(slot);
        }
    } release{slots};
    return body(slots.data());
}

}  // namespace corvel
