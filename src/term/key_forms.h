#pragma once

// Finding a control key in what a terminal sends, whichever way the terminal encodes it: as
// the plain byte, in the kitty keyboard protocol (CSI code ; modifiers u, with or without
// event types), or in xterm's modifyOtherKeys form (CSI 27 ; modifiers ; code ~). Programs
// turn the last two on, and with them a terminal no longer sends the plain byte.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/byte_buffer.h"

namespace corvel {

struct KeyMatch {
    std::size_t offset = 0;  // where the key's bytes start
    std::size_t length = 0;
};

// The first press of `key` (a byte such as 0x1c for Ctrl-\) in `typed`. A key's sequence is
// looked for within one read: terminals send each key in one write.
std::optional<KeyMatch> findKey(Bytes typed, std::uint8_t key);

}  // namespace corvel
