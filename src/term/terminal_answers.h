#pragma once

// What a session answers for its terminal while none is attached. A program that asks its
// terminal something and waits (fish for its device attributes, editors for the keyboard
// protocol or a mode) would otherwise stall or guess. Only what is known for certain is
// answered: the modes the program set, the window size, and device attributes that claim no
// more than a plain VT100 with advanced video, as tmux and screen answer. What needs a screen
// (the cursor's position) or a real terminal (its colours) is left unanswered.

#include <cstdint>

#include "protocol/byte_buffer.h"
#include "term/mode_tracker.h"

namespace corvel {

// The answer to `query`, given the modes in force and the window size; empty when it is not
// known for certain.
ByteBuffer answerTo(const TerminalQuery& query, const ModeTracker& modes, std::uint16_t rows, std::uint16_t columns);

}  // namespace corvel
