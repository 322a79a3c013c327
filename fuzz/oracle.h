#pragma once

// What the harnesses share: a failed oracle aborts with its reason, which libFuzzer reports
// with the input that broke it; files go to one scratch directory.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "protocol/byte_buffer.h"

namespace corvel::fuzz {

inline void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "oracle failed: %s\n", what);
    std::abort();
}

// Whether `text` is UTF-8 as JSON keeps it: each sequence decodes to a scalar value in its
// shortest form.
inline bool isUtf8Text(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80         ? 1
                             : (lead >> 5) == 6  ? 2
                             : (lead >> 4) == 14 ? 3
                             : (lead >> 3) == 30 ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t value = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return false;
            value = value << 6 | (next & 0x3f);
        }
        const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < shortest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// A private directory for the harness's files, made on first use and removed at exit (its
// name outlives the static objects, which are gone by then).
inline const std::string& scratchDirectory() {
    static const std::string& path = *[] {
        char name[] = "/tmp/corvel-fuzz-XXXXXX";
        expect(::mkdtemp(name) != nullptr, "a scratch directory can be made");
        return new std::string(name);  // NOLINT(cppcoreguidelines-owning-memory): kept to the end
    }();
    static const bool removedAtExit = std::atexit([] {
                                          std::error_code ignored;
                                          std::filesystem::remove_all(scratchDirectory(), ignored);
                                      }) == 0;
    (void)removedAtExit;
    return path;
}

// A write to a socket whose peer has closed fails instead of ending the process.
inline void ignoreBrokenPipes() {
    static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
}

inline std::string textOf(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace corvel::fuzz
