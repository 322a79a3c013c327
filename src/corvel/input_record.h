#pragma once

// How much of one remote attach's input the far side has handed to the session, kept in a
// file beside the session's socket (NAME.sock.input-ATTACH) by the proxy of the current
// connection, which holds a lock on it. The proxy of the next connection takes it over: it
// stops the last one first (a frozen link leaves it running), so that the count it reads is
// final, and its client learns exactly which keys never arrived.
//
// A client numbers its rounds of connecting: the first connection is round 0, and each lost
// link starts the next. Proxies of one round (attempts made side by side) do not stop each
// other: a later one waits for the lock, and its client gives up on it once another got
// through; nor does a straggler of an earlier round stop a later round's proxy.
//
// The daemon removes the records of its socket as it ends (and, for one that was killed, as
// the next daemon of the name starts): no attach of an ended session resumes. A proxy that
// starts removes the records that nobody has held for an hour: their clients are gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "system/io.h"

namespace corvel::tool {

// What a record holds. It is exactly 32 bytes, written in place as one line: the count in 20
// decimal digits, a space, the holder's round in 10, a line feed; anything else (a sign, a
// blank, a count beyond 64 bits) is no record.
struct InputRecordContents {
    std::uint64_t delivered = 0;
    std::uint32_t round = 0;
    bool operator==(const InputRecordContents&) const = default;
};
constexpr std::size_t inputRecordLength = 32;
std::optional<InputRecordContents> parseInputRecord(std::string_view text);

class InputRecord {
public:
    // Takes the record at `path` over for a proxy of `round`, starting from `clientSays` when
    // there is none yet. Nothing when `abandoned` says, while it waits, that the client gave
    // up on this connection.
    static std::optional<InputRecord> take(const std::string& path, std::uint64_t clientSays, std::uint32_t round,
                                           const std::function<bool()>& abandoned);

    // Input handed to the session so far, counted from the attach's start.
    std::uint64_t delivered() const { return delivered_; }
    // False when the last proxy could not be stopped (its count may have grown since), or
    // when a connection after a lost link finds no record (it was removed as abandoned).
    bool certain() const { return certain_; }
    void note(std::uint64_t delivered);
    // The attach is over: nobody will ask again.
    void forget();
    // This connection is over and the next may come: the record's age counts from now
    // (removeUnheldInputRecords takes one idle long enough for its client's).
    void keep();
    // This connection never served its client: a record it made goes again, one it took
    // over stays for the next connection.
    void dropUnused();

private:
    InputRecord(std::string path, OwnedFd fd, std::uint64_t delivered, std::uint32_t round, bool certain)
        : path_(std::move(path)), fd_(std::move(fd)), delivered_(delivered), round_(round), certain_(certain) {}
    std::string path_;
    OwnedFd fd_;
    std::uint64_t delivered_;
    std::uint32_t round_;
    bool certain_;
    bool inherited_ = false;  // an earlier connection's record was there
};

}  // namespace corvel::tool
