#pragma once

// A session kept on disk so that it can be listed and revived after its daemon is gone: the
// session's facts and the tail of its history, in one file (docs/persistence.md):
//
//   offset 0   8 bytes   magic "CVRECORD"
//   offset 8   4 bytes   version (recordVersion)
//   offset 12  4 bytes   facts length F (at most factsLimit)
//   offset 16  4 bytes   history length H (at most persistedHistoryLimit)
//   offset 20  F bytes   the facts, field after field in a fixed order
//   then       4 bytes   CRC-32 of the 20 header bytes and the facts
//   then       8 bytes   output offset: the session's output bytes when the history ends
//   then       H bytes   the history, exactly as the program wrote it
//   then       4 bytes   CRC-32 of the output offset and the history
//
// Integers are unsigned big-endian, but for the two times and the exit status (two's
// complement). A text is a 4-byte length and its bytes. The facts come first, with their own
// check, so that a listing reads them without the history. The file is exactly as long as
// its header says: any other length is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/byte_buffer.h"

namespace corvel {

// Any change to the layout makes a new version; a reader refuses the versions it does not know.
// Version 2 adds the revive command at the facts' end; a record without one is version 1, so
// that each record has one encoding and a reader of version 1 alone reads every such record.
constexpr std::uint32_t recordVersion = 2;
constexpr std::uint32_t oldestRecordVersion = 1;
constexpr std::size_t recordHeaderSize = 20;
constexpr std::size_t recordCheckSize = 4;
// The daemon's history limit: a record holds at most what a replay shows.
constexpr std::size_t persistedHistoryLimit = 1'572'864;
// Room for the facts: names, title, directory, the program's words and labels.
constexpr std::size_t factsLimit = 262'144;
// The longest session name a record keeps, so that its file names stay within the 255
// bytes a directory entry may have.
constexpr std::size_t recordNameLimit = 200;
constexpr std::size_t recordSizeLimit =
    recordHeaderSize + factsLimit + recordCheckSize + 8 + persistedHistoryLimit + recordCheckSize;

// What runs in the session.
enum class LaunchKind : std::uint8_t {
    shell = 0,              // the login shell on a terminal
    programOnTerminal = 1,  // a program on a terminal
    programOnPipes = 2,     // a program behind pipes
};

// How the session ended, as far as the record knows.
enum class SessionEnd : std::uint8_t {
    running = 0,     // it had not ended when the record was written
    exited = 1,      // the program ended with `exitStatus`
    daemonGone = 2,  // the daemon went away without seeing the program end
};

struct SessionRecord {
    std::string name;     // the session's name in its directory (a plain name)
    std::string session;  // its identifier, as the status file gives it
    LaunchKind launch = LaunchKind::shell;
    std::string shell;                   // the login shell, or the program's path
    std::vector<std::string> arguments;  // the program's arguments after its path
    std::string directory;               // where the shell was last; empty when not known
    std::string title;                   // the window title the program set last
    std::vector<std::pair<std::string, std::string>> labels;  // KEY=VALUE, as started
    std::int64_t startedAt = 0;                               // seconds since 1970
    std::int64_t lastWriteAt = 0;  // when this record was written, seconds since 1970
    SessionEnd end = SessionEnd::running;
    std::int32_t exitStatus = 0;  // 0 unless `end` is exited
    // Typed at the prompt of the session revived from this record, never run (version 2).
    std::string reviveCommand;
    // The output the session had produced when `history` ends: its last byte is byte
    // outputOffset - 1 of the session's output.
    std::uint64_t outputOffset = 0;
    std::vector<std::uint8_t> history;

    bool operator==(const SessionRecord&) const = default;
};

// The file's bytes; nothing when the record does not fit the format (a name that is not a
// plain one or is longer than recordNameLimit, facts beyond factsLimit, a history beyond
// persistedHistoryLimit or longer than the output offset, an exit status without an exit).
std::optional<ByteBuffer> encodeRecord(const SessionRecord& record);

// Why a file is not a record this version reads.
enum class RecordFault {
    none,
    notARecord,    // no record's magic
    otherVersion,  // a version this reader does not know
    truncated,     // shorter than its header says
    oversized,     // a length beyond the format's limits, or longer than its header says
    inconsistent,  // a check that fails, or fields that contradict each other
};

struct DecodedRecord {
    std::optional<SessionRecord> record;
    RecordFault fault = RecordFault::none;
    std::string problem;  // in words, when there is no record
};

// The record in `file`, the whole of a file. Reads nothing outside `file`.
DecodedRecord decodeRecord(Bytes file);

// The facts alone (history empty, outputOffset 0) from the start of a file of `fileSize`
// bytes: `prefix` needs recordFactsEnd(prefix) bytes; fewer are refused as truncated.
DecodedRecord decodeRecordFacts(Bytes prefix, std::uint64_t fileSize);
// How many leading bytes decodeRecordFacts reads: the header's own size until `header`
// holds a whole header, then the header, the facts and their check.
std::size_t recordFactsEnd(Bytes header);

// The CRC-32 of the record's two checks, as zlib computes it ("123456789" gives 0xCBF43926).
std::uint32_t recordChecksum(Bytes bytes);

// In words, for messages: "truncated", "of another version"...
std::string faultName(RecordFault fault);

}  // namespace corvel
