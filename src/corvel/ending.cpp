#include "corvel/ending.h"

#include <signal.h>

namespace corvel::tool {

// Said even without a terminal when the client left early, so that a script learns why; the
// ordinary ends (the session's, a signal's) are said only to a person.
Farewell farewellFor(Ending ending, std::optional<std::int32_t> exitStatus, int signal, const std::string& name,
                     bool toPerson, std::optional<NoticeReason> notice) {
    switch (ending) {
        case Ending::detached:
            return {"[detached from " + name + "]", exitWith::ok};
        case Ending::takenOver:
            return {"[" + name + " was attached from elsewhere]", exitWith::takenOver};
        case Ending::lagDropped:
            return {"[detached from " + name + ": this terminal fell too far behind the output]", exitWith::lagDropped};
        case Ending::killed:
            return {"[session " + name + " was killed]", 128 + SIGHUP};  // what the program got
        case Ending::detachedElsewhere:
            return {"[" + name + " was detached from elsewhere]", exitWith::ok};
        case Ending::turnedAway:
            return {turnedAwayMessage(name, notice.value_or(NoticeReason::outOfDescriptors)),
                    exitWith::turnedAway};
        case Ending::sessionEnded: {
            int status = exitStatus.value_or(0);
            std::string detail = status != 0 ? ", exit status " + std::to_string(status) : "";
            return {toPerson ? std::optional("[session " + name + " ended" + detail + "]") : std::nullopt, status};
        }
        case Ending::signalled:
            return {toPerson ? std::optional("[detached from " + name + " by a signal]") : std::nullopt, 128 + signal};
        case Ending::sessionVanished:
            return {"corvel: lost the connection to session " + name, exitWith::sessionVanished};
        case Ending::linkLost:
            return {"corvel: lost the link to " + name + " and could not reconnect", exitWith::linkLost};
    }
    return {};
}

}  // namespace corvel::tool
