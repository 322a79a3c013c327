#pragma once

// How much of one remote attach's input the far side has handed to the session, kept in a
// file beside the session's socket (NAME.input-ATTACH) by the proxy of the current
// connection, which holds a lock on it. The proxy of the next connection takes it over: it
// stops the last one first (a frozen link leaves it running), so that the count it reads is
// final, and its client learns exactly which keys never arrived.
//
// A client numbers its rounds of connecting: the first connection is round 0, and each lost
// link starts the next. Proxies of one round (attempts made side by side) do not stop each
// other: a later one waits for the lock, and its client gives up on it once another got
// through; nor does a straggler of an earlier round stop a later round's proxy.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "system/io.h"

namespace corvel::tool {

class InputRecord {
public:
    // An attach's name for its record: up to 32 hexadecimal digits.
    static bool validAttachId(const std::string& id);
    // Takes the record at `path` over for a proxy of `round`, starting from `clientSays` when
    // there is none yet. Nothing when `abandoned` says, while it waits, that the client gave
    // up on this connection.
    static std::optional<InputRecord> take(const std::string& path, std::uint64_t clientSays, std::uint32_t round,
                                           const std::function<bool()>& abandoned);

    // Input handed to the session so far, counted from the attach's start.
    std::uint64_t delivered() const { return delivered_; }
    // False when the last proxy could not be stopped: its count may have grown since.
    bool certain() const { return fd_.get() >= 0; }
    void note(std::uint64_t delivered);
    // The attach is over: nobody will ask again.
    void forget();

private:
    InputRecord(std::string path, OwnedFd fd, std::uint64_t delivered, std::uint32_t round)
        : path_(std::move(path)), fd_(std::move(fd)), delivered_(delivered), round_(round) {}
    std::string path_;
    OwnedFd fd_;
    std::uint64_t delivered_;
    std::uint32_t round_;
};

}  // namespace corvel::tool
