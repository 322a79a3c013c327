#pragma once

// Clients of the side socket, beside the session's own: they look on or type in without
// taking the session over. Each names what it comes for in its first frame, a hello:
//   watch  the replay and the live output, read-only, like an attached client's
//   send   input frames, each delivered whole between the other clients' frames
//   wait   nothing until the program ends, then its exit status (a reader of it)
//   upgrade  the daemon re-executes itself into the binary it names (session/upgrade.h)
// Each has an outbox of its own: one that falls behind is dropped, never waited for, unless it
// asked to catch up or for lossless flow.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "link/client_link.h"
#include "protocol/frame.h"

namespace corvel {

// What the queues of all side clients together may hold. Past it, the watcher with the most
// queued is skipped ahead when it asked to catch up, else dropped; one that asked for lossless
// flow is never chosen (it holds the program's output back instead, at losslessBacklog).
constexpr std::size_t sideQueueBudget = 8'388'608;

// A side client that has not said what it came for by then is closed.
constexpr auto sideHelloWait = std::chrono::seconds(5);
// A sender's frames go in only between the attached client's frames. When that client has
// sent nothing for this long while in the middle of one, the sender is told so and closed
// rather than left waiting for a frame that may never end.
constexpr auto senderStallLimit = std::chrono::seconds(3);

enum class SideRole { undecided, watcher, sender, waiter, upgrader };

struct SideClient {
    ClientLink link;  // its socket, the frames queued for it, the extensions it was granted
    FrameAssembler frames;  // what it sent and is not acted on yet
    // A sender's input frames that wait for their turn, oldest first. It is not read while any
    // wait, so this holds at most one read's worth.
    std::deque<ByteBuffer> heldInput;
    std::chrono::steady_clock::time_point helloBy{};
    // A sender's frames handed to the child, as (where each ends in the child's input stream,
    // its size), until the child has taken them; and the bytes of those it has taken.
    std::deque<std::pair<std::uint64_t, std::size_t>> inFlight;
    std::uint64_t delivered = 0;
    SideRole role = SideRole::undecided;
    bool sentAll = false;  // it closed its end: nothing more comes from it
    bool closing = false;  // it is closed once what is queued for it is out
};

struct SideDoor {
    std::string path;  // empty: the daemon serves no side socket
    int listener = -1;
    std::vector<SideClient> clients;
    // The child's output is flowing (its last read was large: more is coming). Watchers'
    // output is then held until a full write's worth has gathered, which saves them and the
    // daemon three of every four writes and reads under a flood; it goes out as soon as the
    // flow pauses.
    bool outputFlowing = false;
    std::chrono::steady_clock::time_point flowSeenAt{};  // when output last came while flowing
};

}  // namespace corvel
