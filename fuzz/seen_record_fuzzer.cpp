// The `.seen` record as corvel reads and rewrites it: the file may hold anything (another
// version's record, a torn or hand-edited one). Reading never fails on it; a window's new
// offset is what the next read finds; the record stays JSON, names the session it was
// written for, and keeps the other windows it could read, up to its limit of windows.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "corvel/seen_output.h"
#include "oracle.h"

namespace {

using corvel::fuzz::expect;
using corvel::tool::TerminalWindow;

// Devices (ttyname) and session identifiers are ASCII; the record writes other bytes as
// U+FFFD, which would name another window.
std::string asciiText(FuzzedDataProvider& input) {
    std::string text = input.ConsumeRandomLengthString(12);
    for (char& c : text) c = static_cast<char>(c & 0x7f);
    return text;
}

std::string contentsOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string session = asciiText(input);
    const TerminalWindow window{asciiText(input), input.ConsumeIntegral<pid_t>()};
    const TerminalWindow other{asciiText(input), input.ConsumeIntegral<pid_t>()};
    const bool forget = input.ConsumeBool();
    const auto offset = input.ConsumeIntegral<std::uint64_t>();
    const std::string path = corvel::fuzz::scratchDirectory() + "/job.seen";
    std::ofstream(path, std::ios::trunc) << input.ConsumeRemainingBytesAsString();

    std::optional<std::uint64_t> otherBefore = corvel::tool::seenOffset(path, session, other);
    (void)corvel::tool::seenOffset(path, session, window);
    corvel::tool::recordSeen(path, session, window, forget ? std::nullopt : std::optional(offset));

    nlohmann::json written = nlohmann::json::parse(contentsOf(path), nullptr, false);
    expect(written.is_object() && written.value("session", "") == session,
           "the record is JSON for its session");
    std::optional<std::uint64_t> seen = corvel::tool::seenOffset(path, session, window);
    expect(forget ? !seen : seen == offset, "the window's offset is the one last recorded");
    if (!(other == window)) {
        std::optional<std::uint64_t> otherAfter = corvel::tool::seenOffset(path, session, other);
        expect(!otherAfter || otherAfter == otherBefore,
               "another window's offset is never changed");
    }
    return 0;
}
