#pragma once

// What a terminal window has already shown of a session. Each attach replays the whole
// history, and in the same window each replay piles another copy into the window's
// scrollback. A window that attaches again to a session it was showing is given only what it
// has not shown (from the start of the line it left off in), so that its scrollback holds
// the session's output once; and never less than the last screenful (unseenReplayStart),
// since the window may have been cleared meanwhile.
//
// The record, NAME.seen beside the session's files, names the session's identifier and, for
// each window, where in the session's output the window left off. A window is its terminal
// device and that terminal's session leader: a device number that a later window reuses
// comes with another leader.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvel::tool {

struct TerminalWindow {
    std::string device;
    pid_t leader = 0;
    bool operator==(const TerminalWindow&) const = default;
};

// The window standard output shows; nothing when it is not a terminal.
std::optional<TerminalWindow> thisWindow();

// Where `window` left off in session `session`; nothing when it has no record of it.
std::optional<std::uint64_t> seenOffset(const std::string& path, const std::string& session,
                                        const TerminalWindow& window);

// Records where `window` left off; nothing forgets it. Best effort: a record that cannot be
// written only means a full replay next time. The record goes with its session (see
// removeSessionFiles, corvel kill, and an attach that sees the session end).
void recordSeen(const std::string& path, const std::string& session, const TerminalWindow& window,
                std::optional<std::uint64_t> offset);

}  // namespace corvel::tool
