#include "term/key_forms.h"

#include <array>
#include <string_view>

namespace corvel {
namespace {

constexpr std::uint8_t ESC = 0x1b;
constexpr std::size_t longestKeySequence = 48;

// The key code the encoded forms use for a control byte: Ctrl-\ is the key '\' (92) with
// Ctrl held, Ctrl-A the key 'a'. Nothing for other bytes, which have only the plain form.
std::optional<unsigned> keyCodeOf(std::uint8_t key) {
    if (key >= 0x20) return std::nullopt;
    unsigned code = key + 0x40u;
    if (code >= 'A' && code <= 'Z') code += 0x20;
    return code;
}

// The numbers of one ';'-separated field, split at ':'; missing numbers are 0.
struct Field {
    std::array<unsigned, 3> values{};
    std::size_t count = 0;
};

std::optional<std::array<Field, 3>> parseFields(std::string_view parameters, std::size_t& fieldCount) {
    std::array<Field, 3> fields{};
    fieldCount = 1;
    fields[0].count = 1;
    for (char c : parameters) {
        Field& field = fields[fieldCount - 1];
        if (c >= '0' && c <= '9') {
            unsigned& value = field.values[field.count - 1];
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 0x10ffff) return std::nullopt;
        } else if (c == ':') {
            if (field.count == field.values.size()) return std::nullopt;
            ++field.count;
        } else if (c == ';') {
            if (fieldCount == fields.size()) return std::nullopt;
            fields[fieldCount++].count = 1;
        } else {
            return std::nullopt;
        }
    }
    return fields;
}

// Ctrl alone: the modifier field is 1 + a bit mask, in which Caps Lock and Num Lock do not count.
bool onlyControl(unsigned modifiers) {
    constexpr unsigned control = 4, locks = 64 | 128;
    return modifiers >= 1 && ((modifiers - 1) & ~locks) == control;
}

// A press (1) or repeat (2); the release (3) is not the key being typed.
bool isPress(const Field& modifiers) { return modifiers.count < 2 || modifiers.values[1] <= 2; }

bool encodesKey(std::string_view parameters, char final, unsigned code) {
    std::size_t count = 0;
    std::optional<std::array<Field, 3>> fields = parseFields(parameters, count);
    if (!fields) return false;
    const auto& f = *fields;
    if (final == 'u') {  // kitty: code[:shifted[:base]] ; modifiers[:event] [; text]
        return count >= 2 && f[0].values[0] == code && onlyControl(f[1].values[0]) && isPress(f[1]);
    }
    // modifyOtherKeys: 27 ; modifiers ; code
    return final == '~' && count == 3 && f[0].values[0] == 27 && f[0].count == 1 && onlyControl(f[1].values[0]) &&
           f[2].values[0] == code;
}

// The length of the control sequence at `at` if it encodes the key, else 0.
std::size_t encodedKeyLength(Bytes typed, std::size_t at, unsigned code) {
    if (at + 2 >= typed.size() || typed[at + 1] != '[') return 0;
    std::size_t end = at + 2;
    while (end < typed.size() && end - at < longestKeySequence && (typed[end] < 0x40 || typed[end] > 0x7e)) ++end;
    if (end >= typed.size() || end - at >= longestKeySequence) return 0;
    std::string_view parameters(reinterpret_cast<const char*>(typed.data()) + at + 2, end - at - 2);
    return encodesKey(parameters, static_cast<char>(typed[end]), code) ? end - at + 1 : 0;
}

}  // namespace

std::optional<KeyMatch> findKey(Bytes typed, std::uint8_t key) {
    std::optional<unsigned> code = keyCodeOf(key);
    for (std::size_t at = 0; at < typed.size(); ++at) {
        if (typed[at] == key) return KeyMatch{at, 1};
        if (typed[at] == ESC && code) {
            if (std::size_t length = encodedKeyLength(typed, at, *code)) return KeyMatch{at, length};
        }
    }
    return std::nullopt;
}

}  // namespace corvel
