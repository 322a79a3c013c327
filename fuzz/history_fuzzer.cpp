// The history as the daemon keeps it: output appended in pieces of any size, against a limit
// the input picks. Its contents are always the last `limit` bytes fed (all of them, while
// fewer came), whatever the split; its stretches and its oldest bytes agree with them.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "oracle.h"
#include "record/history.h"

namespace {

using corvel::Bytes;
using corvel::fuzz::expect;
using corvel::fuzz::textOf;

std::string joined(const std::array<Bytes, 2>& stretches) {
    return textOf(stretches[0]) + textOf(stretches[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
    corvel::RingBuffer history(limit);
    std::string fed;
    while (input.remaining_bytes() > 0) {
        std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 3 * limit);
        std::string piece = input.ConsumeBytesAsString(length);
        history.append(corvel::asBytes(piece));
        fed += piece;
        std::string kept = fed.substr(fed.size() - std::min(fed.size(), limit));
        expect(history.size() == kept.size() && history.size() <= limit,
               "the history holds at most its limit");
        expect(history.contents().text() == kept, "the history is the last bytes fed");
        expect(joined(history.segments()) == kept,
               "its stretches are the same bytes, oldest first");
        std::size_t count = kept.empty() ? 0 : piece.size() % (kept.size() + 1);
        expect(joined(history.oldest(count)) == kept.substr(0, count),
               "its oldest bytes come first");
    }
    return 0;
}
