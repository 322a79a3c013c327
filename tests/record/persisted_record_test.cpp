#include "record/persisted_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "session/session.h"

namespace corvel {
namespace {

SessionRecord sampleRecord() {
    SessionRecord record;
    record.name = "build";
    record.session = "4f1c2a";
    record.launch = LaunchKind::programOnTerminal;
    record.shell = "/usr/bin/make";
    record.arguments = {"-j4", "all", ""};
    record.directory = "/home/ana/src/corvel";
    record.title = "make: \xe2\x9c\x93 \x1b]";
    record.labels = {{"project", "corvel"}, {"task", "ci=1"}};
    record.startedAt = 1'798'000'000;
    record.lastWriteAt = 1'798'000'360;
    record.end = SessionEnd::exited;
    record.exitStatus = -2;
    record.outputOffset = 10'000'000'000;
    record.history = {'o', 'k', '\r', '\n', 0x1b, '[', 'm', 0x00, 0xff};
    return record;
}

std::vector<std::uint8_t> encoded(const SessionRecord& record) {
    std::optional<ByteBuffer> bytes = encodeRecord(record);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size())
                 : std::vector<std::uint8_t>{};
}

SessionRecord factsOf(SessionRecord record) {
    record.outputOffset = 0;
    record.history.clear();
    return record;
}

// The layout docs/persistence.md gives, written out field by field: what a reader in another
// language would produce.
void putText(ByteBuffer& out, std::string_view text) {
    putU32BigEndian(out, static_cast<std::uint32_t>(text.size()));
    out.append(asBytes(text));
}

struct Facts {
    std::string name = "x";
    std::uint8_t launch = 0;
    std::uint32_t argumentCount = 0;
    std::uint8_t end = 0;
    std::int32_t exitStatus = 0;
    std::string trailing;  // bytes after the last field
};

Facts with(const std::function<void(Facts&)>& change) {
    Facts facts;
    change(facts);
    return facts;
}

ByteBuffer factsBytes(const Facts& facts) {
    ByteBuffer out;
    putText(out, facts.name);
    putText(out, "id");
    out.append(facts.launch);
    putText(out, "/bin/sh");
    putU32BigEndian(out, facts.argumentCount);
    putText(out, "/tmp");
    putText(out, "title");
    putU32BigEndian(out, 1);
    putText(out, "k");
    putText(out, "v");
    putU64BigEndian(out, 100);
    putU64BigEndian(out, 200);
    out.append(facts.end);
    putU32BigEndian(out, static_cast<std::uint32_t>(facts.exitStatus));
    out.append(asBytes(facts.trailing));
    return out;
}

std::vector<std::uint8_t> fileOf(const ByteBuffer& facts, std::uint64_t outputOffset,
                                 std::string_view history, std::uint32_t version = oldestRecordVersion) {
    ByteBuffer file;
    file.append(asBytes("CVRECORD"));
    putU32BigEndian(file, version);
    putU32BigEndian(file, static_cast<std::uint32_t>(facts.size()));
    putU32BigEndian(file, static_cast<std::uint32_t>(history.size()));
    file.append(facts.bytes());
    putU32BigEndian(file, recordChecksum(file.bytes()));
    ByteBuffer tail;
    putU64BigEndian(tail, outputOffset);
    tail.append(asBytes(history));
    putU32BigEndian(tail, recordChecksum(tail.bytes()));
    file.append(tail.bytes());
    return {file.data(), file.data() + file.size()};
}

// A file with no history whose facts are the defaults but for `change`.
std::vector<std::uint8_t> crafted(const std::function<void(Facts&)>& change) {
    return fileOf(factsBytes(with(change)), 0, "");
}

TEST(PersistedRecord, TheChecksumIsZlibsCrc32) {
    EXPECT_EQ(recordChecksum(asBytes("123456789")), 0xCBF43926U);
    EXPECT_EQ(recordChecksum({}), 0U);
}

TEST(PersistedRecord, ARecordDecodesToItselfAndItsFactsAlone) {
    SessionRecord record = sampleRecord();
    std::vector<std::uint8_t> file = encoded(record);
    DecodedRecord decoded = decodeRecord(file);
    ASSERT_TRUE(decoded.record) << decoded.problem;
    EXPECT_EQ(*decoded.record, record);

    std::size_t factsEnd = recordFactsEnd(Bytes(file).first(recordHeaderSize));
    ASSERT_LT(factsEnd, file.size());
    DecodedRecord facts = decodeRecordFacts(Bytes(file).first(factsEnd), file.size());
    ASSERT_TRUE(facts.record) << facts.problem;
    EXPECT_EQ(*facts.record, factsOf(record));
}

TEST(PersistedRecord, TheDocumentedLayoutDecodes) {
    DecodedRecord decoded = decodeRecord(fileOf(factsBytes({}), 42, "hello"));
    ASSERT_TRUE(decoded.record) << decoded.problem;
    const SessionRecord& record = *decoded.record;
    EXPECT_EQ(record.name, "x");
    EXPECT_EQ(record.session, "id");
    EXPECT_EQ(record.launch, LaunchKind::shell);
    EXPECT_EQ(record.shell, "/bin/sh");
    EXPECT_TRUE(record.arguments.empty());
    EXPECT_EQ(record.directory, "/tmp");
    EXPECT_EQ(record.title, "title");
    EXPECT_EQ(record.labels, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
    EXPECT_EQ(record.startedAt, 100);
    EXPECT_EQ(record.lastWriteAt, 200);
    EXPECT_EQ(record.end, SessionEnd::running);
    EXPECT_EQ(record.outputOffset, 42U);
    EXPECT_EQ(std::string(record.history.begin(), record.history.end()), "hello");
    EXPECT_EQ(encoded(record), fileOf(factsBytes({}), 42, "hello")) << "one encoding per record";
}

// The revive command is version 2's one addition: only a record that has one is written as
// version 2, so a record without one still reads where only version 1 does.
TEST(PersistedRecord, ARecordWithAReviveCommandIsVersionTwoAndOneWithoutVersionOne) {
    SessionRecord record = sampleRecord();
    EXPECT_EQ(readU32BigEndian(encoded(record).data() + 8), 1U);
    record.reviveCommand = "make test";
    std::vector<std::uint8_t> file = encoded(record);
    EXPECT_EQ(readU32BigEndian(file.data() + 8), 2U);
    DecodedRecord decoded = decodeRecord(file);
    ASSERT_TRUE(decoded.record) << decoded.problem;
    EXPECT_EQ(*decoded.record, record);
    ByteBuffer facts = factsBytes(with([](Facts& f) { f.trailing = std::string("\0\0\0\x09make test", 13); }));
    EXPECT_EQ(decodeRecord(fileOf(facts, 0, "", 2)).record.value_or(SessionRecord{}).reviveCommand, "make test");
}

TEST(PersistedRecord, AFullHistoryFitsAndOneByteMoreDoesNot) {
    EXPECT_EQ(persistedHistoryLimit, historyLimit) << "a record holds what the daemon keeps";
    SessionRecord record = sampleRecord();
    record.history.assign(persistedHistoryLimit, 'y');
    std::vector<std::uint8_t> file = encoded(record);
    EXPECT_LE(file.size(), recordSizeLimit);
    DecodedRecord decoded = decodeRecord(file);
    ASSERT_TRUE(decoded.record) << decoded.problem;
    EXPECT_EQ(*decoded.record, record);

    record.history.push_back('y');
    EXPECT_FALSE(encodeRecord(record));
}

TEST(PersistedRecord, TheEncoderRefusesWhatTheFormatCannotHold) {
    const std::vector<std::pair<const char*, std::function<void(SessionRecord&)>>> cases = {
        {"an empty name", [](SessionRecord& r) { r.name.clear(); }},
        {"a hidden name", [](SessionRecord& r) { r.name = ".x"; }},
        {"an option's name", [](SessionRecord& r) { r.name = "-x"; }},
        {"a path", [](SessionRecord& r) { r.name = "../x"; }},
        {"a control character", [](SessionRecord& r) { r.name = "a\x1b"; }},
        {"a name too long", [](SessionRecord& r) { r.name.assign(recordNameLimit + 1, 'n'); }},
        {"facts too long", [](SessionRecord& r) { r.title.assign(factsLimit, 't'); }},
        {"an exit status without an exit",
         [](SessionRecord& r) { r.end = SessionEnd::daemonGone; }},
        {"more history than output",
         [](SessionRecord& r) { r.outputOffset = r.history.size() - 1; }},
        {"an unknown kind of program",
         [](SessionRecord& r) { r.launch = static_cast<LaunchKind>(3); }},
    };
    for (const auto& [what, spoil] : cases) {
        SessionRecord record = sampleRecord();
        spoil(record);
        EXPECT_FALSE(encodeRecord(record)) << what;
    }
    SessionRecord longest = sampleRecord();
    longest.name.assign(recordNameLimit, 'n');
    EXPECT_TRUE(encodeRecord(longest));
}

struct Malformed {
    const char* what;
    std::function<std::vector<std::uint8_t>()> file;
    RecordFault fault;
};

std::vector<std::uint8_t> changed(std::size_t at, std::uint8_t byte) {
    std::vector<std::uint8_t> file = encoded(sampleRecord());
    file.at(at) = byte;
    return file;
}

std::vector<std::uint8_t> withLength(std::size_t at, std::uint32_t length) {
    std::vector<std::uint8_t> file = encoded(sampleRecord());
    ByteBuffer big;
    putU32BigEndian(big, length);
    std::copy(big.data(), big.data() + big.size(), file.begin() + static_cast<std::ptrdiff_t>(at));
    return file;
}

TEST(PersistedRecord, MalformedFilesAreRefusedWithTheirReason) {
    const std::size_t size = encoded(sampleRecord()).size();
    const std::vector<Malformed> cases = {
        {"empty", [] { return std::vector<std::uint8_t>{}; }, RecordFault::truncated},
        {"part of the magic",
         [] {
             return std::vector<std::uint8_t>{'C', 'V', 'R'};
         },
         RecordFault::truncated},
        {"another file's start", [] { return changed(0, 'X'); }, RecordFault::notARecord},
        {"a status file",
         [] {
             return std::vector<std::uint8_t>{'{', '"', 's', '"', '}'};
         },
         RecordFault::notARecord},
        {"version 3", [] { return changed(11, 3); }, RecordFault::otherVersion},
        {"version 0", [] { return changed(11, 0); }, RecordFault::otherVersion},
        {"one byte short",
         [] {
             auto f = encoded(sampleRecord());
             f.pop_back();
             return f;
         },
         RecordFault::truncated},
        {"one byte more",
         [] {
             auto f = encoded(sampleRecord());
             f.push_back(0);
             return f;
         },
         RecordFault::oversized},
        {"facts beyond the limit", [] { return withLength(12, factsLimit + 1); },
         RecordFault::oversized},
        {"history beyond the limit", [] { return withLength(16, persistedHistoryLimit + 1); },
         RecordFault::oversized},
        {"a longer history announced", [] { return withLength(16, 10); }, RecordFault::truncated},
        {"a byte of the facts changed", [] { return changed(recordHeaderSize + 2, 'Z'); },
         RecordFault::inconsistent},
        {"a byte of the history changed", [size] { return changed(size - 5, 'Z'); },
         RecordFault::inconsistent},
        {"a field past the facts' end",
         [] { return crafted([](Facts& f) { f.argumentCount = 9; }); }, RecordFault::inconsistent},
        {"bytes after the last field", [] { return crafted([](Facts& f) { f.trailing = "!"; }); },
         RecordFault::inconsistent},
        {"an unknown kind of program", [] { return crafted([](Facts& f) { f.launch = 3; }); },
         RecordFault::inconsistent},
        {"an unknown end", [] { return crafted([](Facts& f) { f.end = 3; }); },
         RecordFault::inconsistent},
        {"an exit status without an exit",
         [] { return crafted([](Facts& f) { f.exitStatus = 1; }); }, RecordFault::inconsistent},
        {"a name with a path", [] { return crafted([](Facts& f) { f.name = "a/b"; }); },
         RecordFault::inconsistent},
        {"more history than output", [] { return fileOf(factsBytes({}), 4, "hello"); },
         RecordFault::inconsistent},
        {"a version 3 header that is otherwise whole",
         [] { return fileOf(factsBytes({}), 5, "hello", 3); }, RecordFault::otherVersion},
        {"version 1 facts under a version 2 header",
         [] { return fileOf(factsBytes({}), 5, "hello", 2); }, RecordFault::inconsistent},
        {"a version 2 record with an empty revive command",
         [] { return fileOf(factsBytes(with([](Facts& f) { f.trailing = std::string(4, '\0'); })), 0, "", 2); },
         RecordFault::inconsistent},
    };
    for (const Malformed& malformed : cases) {
        std::vector<std::uint8_t> file = malformed.file();
        DecodedRecord decoded = decodeRecord(file);
        EXPECT_FALSE(decoded.record) << malformed.what;
        EXPECT_EQ(faultName(decoded.fault), faultName(malformed.fault))
            << malformed.what << ": " << decoded.problem;
        EXPECT_FALSE(decoded.problem.empty()) << malformed.what;
    }
}

// Each prefix lives in a buffer of its own size, so that AddressSanitizer sees any read past it.
TEST(PersistedRecord, EveryPrefixIsRefusedAsTruncatedWithoutReadingPastIt) {
    std::vector<std::uint8_t> file = encoded(sampleRecord());
    for (std::size_t length = 0; length < file.size(); ++length) {
        std::vector<std::uint8_t> prefix(file.begin(),
                                         file.begin() + static_cast<std::ptrdiff_t>(length));
        DecodedRecord decoded = decodeRecord(prefix);
        EXPECT_EQ(decoded.fault, RecordFault::truncated) << length << " bytes: " << decoded.problem;
        if (length < recordFactsEnd(Bytes(file).first(recordHeaderSize))) {
            EXPECT_EQ(decodeRecordFacts(prefix, file.size()).fault, RecordFault::truncated)
                << length;
        }
    }
}

TEST(PersistedRecord, TheFactsAloneStillSeeTheFilesLength) {
    std::vector<std::uint8_t> file = encoded(sampleRecord());
    Bytes prefix = Bytes(file).first(recordFactsEnd(Bytes(file).first(recordHeaderSize)));
    EXPECT_EQ(decodeRecordFacts(prefix, file.size() - 1).fault, RecordFault::truncated);
    EXPECT_EQ(decodeRecordFacts(prefix, file.size() + 1).fault, RecordFault::oversized);
    EXPECT_EQ(recordFactsEnd(Bytes(file).first(recordHeaderSize - 1)), recordHeaderSize);
}

}  // namespace
}  // namespace corvel
