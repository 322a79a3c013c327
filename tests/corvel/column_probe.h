#pragma once

// Reading a table back by display column, to check what corvel ls lines up.

#include <string>

#include "corvel/text_columns.h"

namespace corvel::test {

// The display column where `name` starts in a table's heading line.
inline std::size_t headingColumn(const std::string& heading, const std::string& name) {
    return displayWidth(heading.substr(0, heading.find(name)));
}

// The rest of `line` from display column `column` on; empty when a wide character straddles
// that column or the line is shorter.
inline std::string fromColumn(const std::string& line, std::size_t column) {
    for (std::size_t bytes = 0; bytes <= line.size(); ++bytes) {
        bool inCharacter = bytes < line.size() && (static_cast<unsigned char>(line[bytes]) & 0xC0) == 0x80;
        if (!inCharacter && displayWidth(line.substr(0, bytes)) == column) return line.substr(bytes);
    }
    return {};
}

}  // namespace corvel::test
