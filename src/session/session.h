#pragma once

// The whole state of one session daemon, declared once with its initial values. main owns
// the one instance and hands it by reference to the procedures that change it; code that
// only computes takes arguments instead.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/frame.h"
#include "record/history.h"
#include "util/byte_buffer.h"

namespace corvel {

namespace exitWith {
constexpr int ok = 0;  // every orderly end, a second start for a live session included
constexpr int startFailed = 1;
constexpr int usage = 2;
constexpr int shellNotExecuted = 127;  // child mode: the shell could not be executed
}  // namespace exitWith

constexpr std::size_t historyLimit = 1'572'864;  // 1.5 MiB of output kept for replays
constexpr std::size_t outboxLimitBytes = 6'291'456;  // a client further behind is dropped
constexpr std::size_t readSize = 65'536;  // every read of the event loop asks for this much
// Client input waiting for the child. The client is not read while this much waits,
// so a fast paste slows the client down instead of growing the daemon.
constexpr std::size_t childInputLimitBytes = std::size_t{256} * 1024;

struct Session {
    // Settings from the command line; fixed after start-up.
    std::vector<std::string> arguments;
    std::string sessionID;
    std::string socketPath;
    std::string statusPath;
    std::optional<std::string> directory;
    std::string shell;
    bool pipeMode = false;
    std::optional<std::string> executable;
    std::vector<std::string> execArguments;
    std::vector<std::string> environment;

    // The child.
    RingBuffer history{historyLimit};
    int readFD = -1;   // child output: the terminal's master, or the output pipe
    int writeFD = -1;  // child input: the same master, or the input pipe
    int errorFD = -1;  // child standard error; pipe mode only
    bool errorOpen = true;  // false once errorFD reported end of file
    std::string slavePath;
    pid_t childPID = 0;
    std::optional<std::int32_t> exitCode;  // present once the child's end has been seen
    pid_t foregroundGroup = 0;  // last foreground process group seen on the terminal

    // The client link.
    int listener = -1;
    int client = -1;
    ByteBuffer outbox;  // frames queued for the client
    bool clientFull = false;  // the client's socket took nothing last time; wait for poll
    std::size_t outboxLimit = outboxLimitBytes;
    ByteBuffer inbox;   // client bytes not yet handled
    FrameDecoder inboxDecoder;  // where the client's stream stands between reads
    ByteBuffer controlPayload;  // the first bytes of the client's current non-input frame
    ByteBuffer childInput;  // input bytes accepted from the client, not yet taken by the child
    std::size_t bufferSize = readSize;
    // When the loop next looks at the socket file and the terminal's foreground group.
    std::chrono::steady_clock::time_point nextRoutineCheck{};
    // Left uninitialised: only the pages that reads actually fill become resident, which keeps
    // an idle daemon small.
    std::unique_ptr<std::uint8_t[]> readBuffer{new std::uint8_t[readSize]};  // NOLINT(modernize-make-unique)
};

}  // namespace corvel
