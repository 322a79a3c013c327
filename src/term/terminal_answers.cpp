#include "term/terminal_answers.h"

#include <string>

namespace corvel {
namespace {

ByteBuffer text(const std::string& bytes) {
    ByteBuffer out;
    out.append(asBytes(bytes));
    return out;
}

// The flags in force on the screen shown: the top of its stack, or its base.
unsigned keyboardFlags(const TerminalModes& modes) {
    const TerminalModes::KeyboardStack& stack = modes.alternateScreen != 0 ? modes.alternateKeyboard : modes.mainKeyboard;
    return stack.depth != 0 ? stack.entries[stack.depth - 1] : stack.base;
}

}  // namespace

ByteBuffer answerTo(const TerminalQuery& query, const ModeTracker& modes, std::uint16_t rows, std::uint16_t columns) {
    switch (query.kind) {
        case TerminalQuery::Kind::primaryAttributes: return text("\x1b[?1;2c");
        case TerminalQuery::Kind::secondaryAttributes: return text("\x1b[>0;0;0c");
        case TerminalQuery::Kind::status: return text("\x1b[0n");
        case TerminalQuery::Kind::keyboardFlags: return text("\x1b[?" + std::to_string(keyboardFlags(modes.modes())) + "u");
        case TerminalQuery::Kind::textAreaSize:
            return text("\x1b[8;" + std::to_string(rows) + ";" + std::to_string(columns) + "t");
        case TerminalQuery::Kind::privateMode: {
            std::optional<bool> set = modes.privateMode(query.mode);
            if (!set) return {};
            return text("\x1b[?" + std::to_string(query.mode) + ";" + (*set ? "1" : "2") + "$y");
        }
    }
    return {};
}

}  // namespace corvel
