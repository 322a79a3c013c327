// corvel upgrade: each named session's daemon re-executes itself in place into the installed
// corvel-session, keeping its program, its clients and its history (session/upgrade.h).

#include <nlohmann/json.hpp>

#include "client/daemon_launch.h"
#include "client/errand_words.h"
#include "client/session_directory.h"
#include "corvel/commands.h"
#include "corvel/json_report.h"

namespace corvel::tool {
namespace {

// The daemon checks the binary (it runs it once) before it re-executes.
constexpr int upgradeWaitMs = 15'000;

}  // namespace

int upgradeSessions(const std::string& directory, const UpgradeOptions& options) {
    std::vector<std::string> names = options.all ? sessionNames(directory) : options.names;
    std::string binary = options.binary.value_or(daemonExecutable());
    nlohmann::json results = nlohmann::json::array();
    int status = exitWith::ok;
    for (const std::string& name : names) {
        ErrandTarget target;
        std::string version;
        ErrandFailure failed = findTarget(directory, name, target);
        if (!failed.failed()) {
            failed = upgradeDaemon(target, readStatusFile(target.paths.status), binary, Patience(upgradeWaitMs), version);
        }
        if (failed.failed()) {
            std::string message = errandSentence(target.name.empty() ? ErrandTarget{name, {}} : target, failed);
            tellUser("corvel: " + message);
            results.push_back({{"name", name}, {"upgraded", false}, {"error", {{"code", jsonCodeFor(failed)}, {"message", message}}}});
            status = exitWith::failed;
            continue;
        }
        std::string done = "corvel: " + name;
        done += " now runs corvel-session ";
        done += version;
        if (!reportingJson()) tellUser(done);
        results.push_back({{"name", name}, {"upgraded", true}, {"version", version}});
    }
    reportOutcome({{"binary", binary}, {"sessions", results}});
    return status;
}

}  // namespace corvel::tool
