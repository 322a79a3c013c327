// A label as `corvel new --label` checks it, the daemon reads it back from its command line
// and the status file keeps it. What the check takes has a key and a value that the daemon
// splits as the client meant, without control characters, and (as text) comes back from the
// status file unchanged; a label without '=' or with an empty key is never taken.

#include <algorithm>
#include <cstdint>
#include <string>

#include "client/session_start.h"
#include "oracle.h"
#include "protocol/status_codec.h"
#include "session/command_line.h"

namespace {

using corvel::fuzz::expect;
using corvel::fuzz::isUtf8Text;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string label(reinterpret_cast<const char*>(data), size);
    if (!corvel::isLabel(label)) {
        std::size_t equals = label.find('=');
        bool control = label.find_first_of(std::string("\0\x7f", 2)) != std::string::npos ||
                       std::any_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        bool keyOk =
            equals != std::string::npos && equals > 0 &&
            label.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_/") >= equals;
        expect(control || !keyOk || !isUtf8Text(label), "a well-formed label is taken");
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> read = corvel::parseLabels({label});
    expect(
        read.size() == 1 && !read[0].first.empty() && read[0].first + "=" + read[0].second == label,
        "the daemon reads the key and value the client gave");
    expect(read[0].first.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_/") ==
               std::string::npos,
           "a key holds only letters, digits and .-_/");
    expect(std::none_of(label.begin(), label.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
           "a label holds no control character");
    corvel::StatusFields fields;
    fields.session = "s";
    fields.labels = read;
    std::optional<corvel::StatusFields> back = corvel::decodeStatus(corvel::encodeStatus(fields));
    expect(back.has_value(), "the status file with the label reads back");
    expect(back->labels == read, "the status file keeps the label as it was given");
    return 0;
}
