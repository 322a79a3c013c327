#pragma once

// What the harnesses share: a failed oracle aborts with its reason, which libFuzzer reports
// with the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/byte_buffer.h"

namespace corvel::fuzz {

inline void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "oracle failed: %s\n", what);
    std::abort();
}

inline std::string textOf(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace corvel::fuzz
