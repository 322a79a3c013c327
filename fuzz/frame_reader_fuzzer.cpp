// The client's frame reader (FrameAssembler, as SessionLink::receive drives it): a stream of
// any bytes, some of it long frames whose payloads are read straight into place, cut into
// reads of any size. Whatever the bytes and the cuts, the frames that come out are the whole
// frames of the stream, in order, none longer than the limit, and nothing is lost or added;
// a longer announcement stops the reader, as it must.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oracle.h"
#include "protocol/frame.h"

namespace {

using corvel::FrameAssembler;
using corvel::fuzz::expect;

struct Expected {
    std::vector<std::pair<std::uint8_t, std::string>> frames;
    bool oversized = false;
};

// The frames of `stream`, read by the format's definition alone.
Expected framesOf(const std::string& stream) {
    Expected expected;
    std::size_t at = 0;
    while (stream.size() - at >= corvel::frameHeaderSize) {
        auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(stream[at + i]));
        };
        std::uint32_t length = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
        // The reader looks at a length once a payload byte comes, and stops at one too long.
        if (length > FrameAssembler::frameLimit) {
            expected.oversized = stream.size() - at > corvel::frameHeaderSize;
            break;
        }
        if (stream.size() - at - corvel::frameHeaderSize < length) break;
        expected.frames.emplace_back(byte(0), stream.substr(at + corvel::frameHeaderSize, length));
        at += corvel::frameHeaderSize + length;
    }
    return expected;
}

// Raw bytes from the input, with long frames (up to 300 KB, beyond the reader's direct-read
// threshold) spliced in where it says.
std::string streamFrom(FuzzedDataProvider& input) {
    std::string stream;
    while (input.remaining_bytes() > 0 && stream.size() < (1U << 21)) {
        if (input.ConsumeBool()) {
            stream += input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 64));
            continue;
        }
        auto length = input.ConsumeIntegralInRange<std::uint32_t>(0, 300'000);
        corvel::ByteBuffer header;
        corvel::appendFrameHeader(header, input.ConsumeIntegral<std::uint8_t>(), length);
        stream += header.text();
        stream.append(length, static_cast<char>(input.ConsumeIntegral<std::uint8_t>()));
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto firstCut = input.ConsumeIntegralInRange<std::size_t>(1, 70'000);
    std::string stream = streamFrom(input);
    Expected expected = framesOf(stream);

    FrameAssembler reader;
    std::vector<std::pair<std::uint8_t, std::string>> read;
    std::size_t at = 0;
    std::size_t cut = firstCut;
    while (at < stream.size() && !reader.oversized()) {
        std::size_t length = std::min(cut, stream.size() - at);
        if (std::span<std::uint8_t> room = reader.payloadRoom(length); !room.empty()) {
            expect(room.size() <= length, "the room given is at most what was asked");
            std::memcpy(room.data(), stream.data() + at, room.size());
            reader.payloadFilled(room.size());
            length = room.size();
        } else {
            reader.feed(corvel::asBytes(std::string_view(stream).substr(at, length)));
        }
        at += length;
        while (std::optional<corvel::Frame> frame = reader.next()) {
            expect(frame->payload.size() <= FrameAssembler::frameLimit,
                   "no frame is longer than the limit");
            read.emplace_back(frame->type, std::string(frame->payload.text()));
        }
        cut = cut * 7 % 70'001 + 1;
    }
    expect(read == expected.frames, "the frames read are the stream's whole frames, in order");
    expect(reader.oversized() == expected.oversized,
           "only an announcement beyond the limit stops the reader");
    return 0;
}
