// corvel detach: ends the attachment of whoever is attached; the session goes on.
//
// Connecting takes a session over, which alone would detach the attached client; this
// command also tells the daemon why it came, so that the client it replaces is told it was
// detached rather than taken over by another terminal.

#include "corvel/commands.h"
#include "corvel/json_report.h"
#include "system/session_files.h"

namespace corvel::tool {
namespace {
constexpr int replyTimeoutMs = 5000;
}  // namespace

int detachSession(const Target& target) {
    std::optional<StatusFields> status = readStatus(target.paths.status);
    if (status && status->attached == false && sessionAlive(target, *status)) {
        noteFailure(errorCode::notAttached);
        tellUser("corvel: nobody is attached to " + target.name);
        return exitWith::failed;
    }
    std::optional<SessionLink> link = connectOrSay(target);
    if (!link) return exitWith::failed;
    reportResult({{"name", target.name}, {"action", "detached"}});
    // An older daemon cannot be told why: connecting alone has detached the client.
    if (!status || !status->offers(extension::notices)) return exitWith::ok;
    link->queueFrame(FrameType::hello, namesPayload({std::string(extension::notices)}).bytes());
    link->queueFrame(FrameType::detachOther, {});
    // The welcome shows that the daemon has read the request; then leaving detaches nobody.
    for (;;) {
        LinkError error = LinkError::none;
        std::optional<Frame> frame = link->waitFrame(replyTimeoutMs, &error);
        if (!frame) {
            noteFailure(error == LinkError::timedOut ? errorCode::noAnswer : errorCode::failed);
            tellUser("corvel: no answer from session " + target.name + ": " + std::string(describe(error)));
            return exitWith::failed;
        }
        if (frame->kind() == FrameType::welcome) return exitWith::ok;
    }
}

}  // namespace corvel::tool
