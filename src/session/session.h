#pragma once

// The whole state of one session daemon, declared once with its initial values. main owns
// the one instance and hands it by reference to the procedures that change it; code that
// only computes takes arguments instead.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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

// A client that no longer owns the session but had sent input before it left: at most
// `unread` more bytes are read from its socket, and only their input frames act.
struct DepartingClient {
    int fd = -1;
    std::size_t unread = 0;
    FrameDecoder decoder;  // where its stream stood
};

struct Session {
    // Settings from the command line; fixed after start-up.
    std::vector<std::string> arguments;
    std::string sessionID;
    std::string socketPath;
    std::string statusPath;
    std::string lockPath;  // absolute: it is removed after the directory change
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
    bool outputEnded = false;  // the child's output reported end of file
    std::optional<int> waitStatus;  // the child's, once it has been reaped
    std::chrono::steady_clock::time_point reapDeadline{};  // the longest wait for it after its output ended
    int childEndSignal = -1;  // read end of the pipe that SIGCHLD writes to
    std::optional<std::int32_t> exitCode;  // present once the child's end has been recorded
    pid_t foregroundGroup = 0;  // last foreground process group seen on the terminal

    int lockFD = -1;  // holds the session's lock for the daemon's life
    bool statusWriteFailed = false;  // the last write of the status file failed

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
    // Clients replaced or gone while their input still waits in their sockets, oldest first.
    // Their input reaches the child before the attached client's.
    std::deque<DepartingClient> departing;
    std::size_t bufferSize = readSize;
    // When the loop next looks at the socket file and the terminal's foreground group.
    std::chrono::steady_clock::time_point nextRoutineCheck{};
    // Left uninitialised: only the pages that reads actually fill become resident, which keeps
    // an idle daemon small.
    std::unique_ptr<std::uint8_t[]> readBuffer{new std::uint8_t[readSize]};  // NOLINT(modernize-make-unique)
};

}  // namespace corvel
