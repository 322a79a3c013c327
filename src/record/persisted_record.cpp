#include "record/persisted_record.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/session_paths.h"

namespace corvel {
namespace {

constexpr std::string_view magic = "CVRECORD";
constexpr std::size_t offsetSize = 8;

// CRC-32 as zlib and PNG compute it (reflected polynomial 0xEDB88320), eight bytes a step
// ("slicing by eight"): table k gives the CRC of a byte followed by k zero bytes, so a full
// history is checked in about a millisecond rather than four.
constexpr std::size_t crcSlices = 8;
using CrcTable = std::array<std::uint32_t, 256>;

constexpr std::array<CrcTable, crcSlices> makeCrcTables() {
    std::array<CrcTable, crcSlices> tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    for (std::size_t slice = 1; slice != crcSlices; ++slice) {
        const CrcTable& before = tables[slice - 1];
        for (std::size_t n = 0; n != 256; ++n) {
            tables[slice][n] = tables[0][before[n] & 0xff] ^ (before[n] >> 8);
        }
    }
    return tables;
}

constexpr std::array<CrcTable, crcSlices> crcTables = makeCrcTables();

void putText(ByteBuffer& out, const std::string& text) {
    putU32BigEndian(out, static_cast<std::uint32_t>(text.size()));
    out.append(asBytes(text));
}

ByteBuffer encodeFacts(const SessionRecord& record) {
    ByteBuffer facts;
    putText(facts, record.name);
    putText(facts, record.session);
    facts.append(static_cast<std::uint8_t>(record.launch));
    putText(facts, record.shell);
    putU32BigEndian(facts, static_cast<std::uint32_t>(record.arguments.size()));
    for (const std::string& argument : record.arguments) putText(facts, argument);
    putText(facts, record.directory);
    putText(facts, record.title);
    putU32BigEndian(facts, static_cast<std::uint32_t>(record.labels.size()));
    for (const auto& [key, value] : record.labels) {
        putText(facts, key);
        putText(facts, value);
    }
    putU64BigEndian(facts, static_cast<std::uint64_t>(record.startedAt));
    putU64BigEndian(facts, static_cast<std::uint64_t>(record.lastWriteAt));
    facts.append(static_cast<std::uint8_t>(record.end));
    putU32BigEndian(facts, static_cast<std::uint32_t>(record.exitStatus));
    if (!record.reviveCommand.empty()) putText(facts, record.reviveCommand);
    return facts;
}

// The version that holds the record: the oldest whose fields it needs.
std::uint32_t versionFor(const SessionRecord& record) {
    return record.reviveCommand.empty() ? oldestRecordVersion : recordVersion;
}

bool validName(const std::string& name) {
    return isPlainName(name) && name.size() <= recordNameLimit;
}

// The rules between fields that the encoder keeps and the decoder checks; empty when kept.
std::string contradiction(const SessionRecord& record) {
    if (!validName(record.name)) return "the session name is not a plain name of at most 200 bytes";
    if (record.launch > LaunchKind::programOnPipes) return "an unknown kind of program";
    if (record.end > SessionEnd::daemonGone) return "an unknown kind of end";
    if (record.end != SessionEnd::exited && record.exitStatus != 0) {
        return "an exit status without an exit";
    }
    if (record.history.size() > record.outputOffset) {
        return "more history than the session's output";
    }
    return {};
}

// Takes the facts' fields from the front of their bytes; once one does not fit, every later
// one fails too and nothing past the bytes is read.
class FieldReader {
public:
    explicit FieldReader(Bytes bytes) : rest_(bytes) {}

    bool ok() const { return ok_; }
    std::size_t left() const { return rest_.size(); }

    std::uint8_t byte() { return take(1) ? last_[0] : 0; }
    std::uint32_t u32() { return take(4) ? readU32BigEndian(last_) : 0; }
    std::uint64_t u64() { return take(8) ? readU64BigEndian(last_) : 0; }
    std::string text() {
        std::uint32_t length = u32();
        if (!take(length) || length == 0) return {};
        return {reinterpret_cast<const char*>(last_), length};
    }

private:
    bool take(std::size_t count) {
        if (!ok_ || count > rest_.size()) return ok_ = false;
        last_ = rest_.data();
        rest_ = rest_.subspan(count);
        return true;
    }

    Bytes rest_;
    const std::uint8_t* last_ = nullptr;  // the field just taken
    bool ok_ = true;
};

void readFacts(FieldReader& in, SessionRecord& record, std::uint32_t version) {
    record.name = in.text();
    record.session = in.text();
    record.launch = static_cast<LaunchKind>(in.byte());
    record.shell = in.text();
    // Each element takes at least four bytes, so a count larger than the facts ends the loop
    // at their end rather than running on.
    for (std::uint32_t count = in.u32(); count > 0 && in.ok(); --count) {
        record.arguments.push_back(in.text());
    }
    record.directory = in.text();
    record.title = in.text();
    for (std::uint32_t count = in.u32(); count > 0 && in.ok(); --count) {
        std::string key = in.text();
        record.labels.emplace_back(std::move(key), in.text());
    }
    record.startedAt = static_cast<std::int64_t>(in.u64());
    record.lastWriteAt = static_cast<std::int64_t>(in.u64());
    record.end = static_cast<SessionEnd>(in.byte());
    record.exitStatus = static_cast<std::int32_t>(in.u32());
    if (version >= 2) record.reviveCommand = in.text();
}

DecodedRecord refused(RecordFault fault, std::string problem) {
    return {std::nullopt, fault, std::move(problem)};
}

struct Header {
    std::uint32_t version = recordVersion;
    std::uint32_t factsLength = 0;
    std::uint32_t historyLength = 0;

    std::uint64_t factsEnd() const {
        return recordHeaderSize + std::uint64_t{factsLength} + recordCheckSize;
    }
    std::uint64_t fileSize() const {
        return factsEnd() + offsetSize + historyLength + recordCheckSize;
    }
};

// The header, checked against the file's size; a refusal's reason when it does not fit.
std::optional<Header> readHeader(Bytes prefix, std::uint64_t fileSize, DecodedRecord& refusal) {
    std::size_t magicSeen = std::min(prefix.size(), magic.size());
    if (!std::equal(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(magicSeen),
                    magic.begin())) {
        refusal = refused(RecordFault::notARecord, "not a session record");
        return std::nullopt;
    }
    std::uint32_t version = prefix.size() >= magic.size() + 4
                                ? readU32BigEndian(prefix.data() + magic.size())
                                : recordVersion;
    if (version < oldestRecordVersion || version > recordVersion) {
        refusal = refused(RecordFault::otherVersion,
                          "a record of version " + std::to_string(version) + ", this corvel reads versions " +
                              std::to_string(oldestRecordVersion) + " to " + std::to_string(recordVersion));
        return std::nullopt;
    }
    if (prefix.size() < recordHeaderSize) {
        refusal = refused(RecordFault::truncated, "truncated inside its header");
        return std::nullopt;
    }
    Header header{version, readU32BigEndian(prefix.data() + 12), readU32BigEndian(prefix.data() + 16)};
    if (header.factsLength > factsLimit || header.historyLength > persistedHistoryLimit) {
        refusal =
            refused(RecordFault::oversized, "its header announces more than a record may hold");
    } else if (fileSize < header.fileSize()) {
        refusal =
            refused(RecordFault::truncated, "truncated: " + std::to_string(fileSize) +
                                                " bytes of " + std::to_string(header.fileSize()));
    } else if (fileSize > header.fileSize()) {
        refusal = refused(RecordFault::oversized, std::to_string(fileSize - header.fileSize()) +
                                                      " bytes after the end its header gives");
    } else {
        return header;
    }
    return std::nullopt;
}

DecodedRecord decodeFacts(Bytes prefix, std::uint64_t fileSize, std::optional<Header>& header) {
    DecodedRecord refusal;
    header = readHeader(prefix, fileSize, refusal);
    if (!header) return refusal;
    if (prefix.size() < header->factsEnd()) {
        return refused(RecordFault::truncated, "truncated inside its facts");
    }
    Bytes checked = prefix.first(recordHeaderSize + header->factsLength);
    if (recordChecksum(checked) != readU32BigEndian(checked.data() + checked.size())) {
        return refused(RecordFault::inconsistent, "its facts fail their check");
    }
    SessionRecord record;
    FieldReader in(checked.subspan(recordHeaderSize));
    readFacts(in, record, header->version);
    if (!in.ok()) {
        return refused(RecordFault::inconsistent, "a field runs past the end of the facts");
    }
    if (in.left() != 0) {
        return refused(RecordFault::inconsistent, "bytes after the facts' last field");
    }
    if (std::string problem = contradiction(record); !problem.empty()) {
        return refused(RecordFault::inconsistent, problem);
    }
    if (versionFor(record) != header->version) {
        return refused(RecordFault::inconsistent, "a version 2 record without a revive command");
    }
    return {std::move(record), RecordFault::none, {}};
}

}  // namespace

std::uint32_t recordChecksum(Bytes bytes) {
    std::uint32_t crc = ~std::uint32_t{0};
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, p += 8) {
        std::uint32_t low = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                   std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
        crc = crcTables[7][low & 0xff] ^ crcTables[6][(low >> 8) & 0xff] ^
              crcTables[5][(low >> 16) & 0xff] ^ crcTables[4][low >> 24] ^ crcTables[3][p[4]] ^
              crcTables[2][p[5]] ^ crcTables[1][p[6]] ^ crcTables[0][p[7]];
    }
    for (; left > 0; --left, ++p) crc = crcTables[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::optional<ByteBuffer> encodeRecord(const SessionRecord& record) {
    if (!contradiction(record).empty()) return std::nullopt;
    ByteBuffer facts = encodeFacts(record);
    if (facts.size() > factsLimit || record.history.size() > persistedHistoryLimit) {
        return std::nullopt;
    }
    ByteBuffer file;
    file.reserve(recordHeaderSize + facts.size() + recordCheckSize + offsetSize +
                 record.history.size() + recordCheckSize);
    file.append(asBytes(magic));
    putU32BigEndian(file, versionFor(record));
    putU32BigEndian(file, static_cast<std::uint32_t>(facts.size()));
    putU32BigEndian(file, static_cast<std::uint32_t>(record.history.size()));
    file.append(facts.bytes());
    putU32BigEndian(file, recordChecksum(file.bytes()));
    std::size_t historyStart = file.size();
    putU64BigEndian(file, record.outputOffset);
    file.append(Bytes(record.history));
    putU32BigEndian(file, recordChecksum(file.bytes().subspan(historyStart)));
    return file;
}

DecodedRecord decodeRecordFacts(Bytes prefix, std::uint64_t fileSize) {
    std::optional<Header> header;
    return decodeFacts(prefix, fileSize, header);
}

std::size_t recordFactsEnd(Bytes header) {
    if (header.size() < recordHeaderSize) return recordHeaderSize;
    return recordHeaderSize +
           std::min<std::size_t>(readU32BigEndian(header.data() + 12), factsLimit) +
           recordCheckSize;
}

DecodedRecord decodeRecord(Bytes file) {
    std::optional<Header> header;
    DecodedRecord decoded = decodeFacts(file, file.size(), header);
    if (!decoded.record) return decoded;
    Bytes tail = file.subspan(header->factsEnd(), offsetSize + header->historyLength);
    if (recordChecksum(tail) != readU32BigEndian(tail.data() + tail.size())) {
        return refused(RecordFault::inconsistent, "its history fails its check");
    }
    SessionRecord& record = *decoded.record;
    record.outputOffset = readU64BigEndian(tail.data());
    record.history.assign(tail.begin() + offsetSize, tail.end());
    if (std::string problem = contradiction(record); !problem.empty()) {
        return refused(RecordFault::inconsistent, problem);
    }
    return decoded;
}

std::string faultName(RecordFault fault) {
    switch (fault) {
        case RecordFault::none: return "readable";
        case RecordFault::notARecord: return "not a record";
        case RecordFault::otherVersion: return "of another version";
        case RecordFault::truncated: return "truncated";
        case RecordFault::oversized: return "oversized";
        case RecordFault::inconsistent: return "inconsistent";
    }
    return "unknown";
}

}  // namespace corvel
