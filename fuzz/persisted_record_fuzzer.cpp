// The persisted record's decoder on any bytes: it gives a record only for the one file that
// encodes it, the facts alone agree with the whole, and nothing is read past the input. A
// record made of the input that the encoder takes decodes back to itself.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oracle.h"
#include "protocol/session_paths.h"
#include "record/persisted_record.h"

namespace {

using namespace corvel;
using corvel::fuzz::expect;

void checkDecoded(Bytes file) {
    DecodedRecord decoded = decodeRecord(file);
    expect(decoded.record.has_value() == (decoded.fault == RecordFault::none),
           "a record or a fault, never both");
    expect(decoded.record.has_value() || !decoded.problem.empty(), "a refusal says why");
    if (decoded.record) {
        std::optional<ByteBuffer> again = encodeRecord(*decoded.record);
        expect(again && again->size() == file.size() &&
                   std::equal(file.begin(), file.end(), again->data()),
               "a decoded record encodes back to its file");
    }
    // The prefix in a buffer of its own size, so that a read past it is seen.
    std::size_t header = std::min(file.size(), recordHeaderSize);
    std::vector<std::uint8_t> prefix(
        file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(
                                         file.size(), recordFactsEnd(file.first(header)))));
    DecodedRecord facts = decodeRecordFacts(prefix, file.size());
    if (decoded.record) {
        SessionRecord expected = *decoded.record;
        expected.outputOffset = 0;
        expected.history.clear();
        expect(facts.record == expected, "the facts alone are the whole record's facts");
    }
}

std::vector<std::string> words(FuzzedDataProvider& input) {
    std::vector<std::string> list(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (std::string& word : list) word = input.ConsumeRandomLengthString(32);
    return list;
}

void checkRoundTrip(FuzzedDataProvider& input) {
    SessionRecord record;
    record.name = input.ConsumeRandomLengthString(24);
    if (!isPlainName(record.name)) record.name = "session";
    record.session = input.ConsumeRandomLengthString(32);
    record.launch = static_cast<LaunchKind>(input.ConsumeIntegralInRange<int>(0, 3));
    record.shell = input.ConsumeRandomLengthString(64);
    record.arguments = words(input);
    record.directory = input.ConsumeRandomLengthString(64);
    record.title = input.ConsumeRandomLengthString(64);
    for (std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 3); count > 0; --count) {
        std::string key = input.ConsumeRandomLengthString(16);
        record.labels.emplace_back(std::move(key), input.ConsumeRandomLengthString(16));
    }
    record.startedAt = input.ConsumeIntegral<std::int64_t>();
    record.lastWriteAt = input.ConsumeIntegral<std::int64_t>();
    record.end = static_cast<SessionEnd>(input.ConsumeIntegralInRange<int>(0, 3));
    if (record.end == SessionEnd::exited || input.ConsumeBool()) {
        record.exitStatus = input.ConsumeIntegral<std::int32_t>();
    }
    if (input.ConsumeBool()) record.reviveCommand = input.ConsumeRandomLengthString(32);
    record.outputOffset = input.ConsumeIntegral<std::uint64_t>();
    record.history = input.ConsumeRemainingBytes<std::uint8_t>();
    std::optional<ByteBuffer> file = encodeRecord(record);
    if (!file) return;
    expect(file->size() <= recordSizeLimit, "a record stays within the size limit");
    DecodedRecord decoded = decodeRecord(file->bytes());
    expect(decoded.record == record, "a record decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        checkDecoded(Bytes(data + 1, size - 1));
    } else {
        FuzzedDataProvider input(data + 1, size - 1);
        checkRoundTrip(input);
    }
    return 0;
}
