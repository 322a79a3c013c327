// corvel detach: ends the attachment of whoever is attached; the session goes on. The errand
// is the client library's (client/errands.h), shared with libcorvel.

#include "corvel/commands.h"
#include "corvel/json_report.h"

namespace corvel::tool {
namespace {
constexpr int replyTimeoutMs = 5000;
}  // namespace

int detachSession(const Target& target) {
    if (ErrandFailure failed = detachAttached(errandTarget(target), Patience(replyTimeoutMs)); failed.failed()) {
        return sayFailure(target, failed);
    }
    reportResult({{"name", target.name}, {"action", "detached"}});
    return exitWith::ok;
}

}  // namespace corvel::tool
