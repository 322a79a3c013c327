#pragma once

// How an attachment of a terminal to a session ends, and what the client says as it leaves.

#include <cstdint>
#include <optional>
#include <string>

#include "corvel/commands.h"
#include "protocol/frame.h"

namespace corvel::tool {

enum class Ending {
    detached,           // the detach key
    sessionEnded,       // the program ended: its exit status came
    takenOver,          // a newer client attached
    lagDropped,         // this terminal fell too far behind
    killed,             // another client killed the session
    detachedElsewhere,  // another client detached this one
    turnedAway,         // the session had no room for this client; its notice says why
    sessionVanished,    // the daemon went away without a word
    linkLost,           // the transport to another machine closed without a word
    signalled,
};

// What the client says as it leaves, and its exit status.
struct Farewell {
    std::optional<std::string> message;
    int exitCode = exitWith::failed;
};

// `toPerson`: the client's input is a terminal. `signal`: the one that ended a signalled attach.
Farewell farewellFor(Ending ending, std::optional<std::int32_t> exitStatus, int signal, const std::string& name,
                     bool toPerson, std::optional<NoticeReason> notice);

}  // namespace corvel::tool
