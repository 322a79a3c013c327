/*
 * Checks that findKey recognises a Ctrl key in typed input, whether it arrives as a plain control
 * byte, in the kitty form or in the modifyOtherKeys form. The rows also fix what must not match:
 * releases, further modifiers, other keys and sequences cut short.
 */
#include "term/key_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

// A control byte is the low five bits of its character: 92 gives 0x1c and 97 gives 0x01. The
// encoded forms carry 92 or 97 instead.
constexpr std::uint8_t ctrlBackslash = 0x1c;
constexpr std::uint8_t ctrlA = 0x01;

struct KeyCase {
    const char* name;
    std::string typed;
    std::uint8_t key;
    std::size_t offset;
    std::size_t length;  // 0: no match
};

TEST(KeyForms, FindsTheKeyInEachEncoding) {
    // The modifier field is 1 plus a sum of bits: Shift 1, Alt 2, Ctrl 4, Caps Lock 64, Num Lock
    // 128. So 5 is Ctrl alone, and 69 and 133 add only a lock and still match, while 6 and 7 add
    // Shift or Alt and do not.
    const KeyCase cases[] = {
        {"plain byte at the start", "\x1c", ctrlBackslash, 0, 1},
        {"plain byte in the middle", "ab\x1c" "cd", ctrlBackslash, 2, 1},
        {"kitty", "\x1b[92;5u", ctrlBackslash, 0, 7},
        {"kitty press", "\x1b[92;5:1u", ctrlBackslash, 0, 9},
        {"kitty repeat", "\x1b[92;5:2u", ctrlBackslash, 0, 9},
        {"kitty release", "\x1b[92;5:3u", ctrlBackslash, 0, 0},
        {"kitty shifted key", "\x1b[92:124;5u", ctrlBackslash, 0, 11},
        {"kitty with Caps Lock", "\x1b[92;69u", ctrlBackslash, 0, 8},
        {"kitty with Num Lock", "\x1b[92;133u", ctrlBackslash, 0, 9},
        {"kitty with Shift and Ctrl", "\x1b[92;6u", ctrlBackslash, 0, 0},
        {"kitty with Alt and Ctrl", "\x1b[92;7u", ctrlBackslash, 0, 0},
        {"kitty without modifiers", "\x1b[92u", ctrlBackslash, 0, 0},
        {"kitty with a text field", "\x1b[92;5;28u", ctrlBackslash, 0, 10},
        {"kitty, another key", "\x1b[97;5u", ctrlBackslash, 0, 0},
        {"kitty with a private marker", "\x1b[?92;5u", ctrlBackslash, 0, 0},
        {"modifyOtherKeys", "\x1b[27;5;92~", ctrlBackslash, 0, 10},
        {"modifyOtherKeys with Shift and Ctrl", "\x1b[27;6;92~", ctrlBackslash, 0, 0},
        {"not modifyOtherKeys", "\x1b[92;5~", ctrlBackslash, 0, 0},
        {"Ctrl-A plain", "x\x01", ctrlA, 1, 1},
        {"Ctrl-A in kitty", "\x1b[97;5u", ctrlA, 0, 7},
        {"Ctrl-A in modifyOtherKeys", "\x1b[27;5;97~", ctrlA, 0, 10},
        {"truncated at the end", "\x1b[92;5", ctrlBackslash, 0, 0},
        {"ESC at the end", "ab\x1b", ctrlBackslash, 0, 0},
        {"after other keys", "ls\r\x1b[A\x1b[92;5u", ctrlBackslash, 6, 7},
        {"after a cut-off sequence", "\x1b[92;\x1b[92;5u", ctrlBackslash, 5, 7},
        {"the first of two", "\x1b[92;5u\x1c", ctrlBackslash, 0, 7},
        {"the plain byte before an encoded one", "a\x1c\x1b[92;5u", ctrlBackslash, 1, 1},
    };
    for (const KeyCase& c : cases) {
        std::optional<KeyMatch> found = findKey(asBytes(c.typed), c.key);
        // Stops the test on a mismatch, so the loop goes on without a result only where none was
        // expected.
        ASSERT_EQ(found.has_value(), c.length != 0) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->offset, c.offset) << c.name;
        EXPECT_EQ(found->length, c.length) << c.name;
    }
}

}  // namespace
}  // namespace corvel
