#include "protocol/session_paths.h"

namespace corvel {

std::string statusPathFor(const std::string& socketPath) {
    std::size_t slash = socketPath.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = socketPath.rfind('.');
    bool hasExtension = dot != std::string::npos && dot > nameStart;
    return (hasExtension ? socketPath.substr(0, dot) : socketPath) + ".json";
}

std::string lockPathFor(const std::string& socketPath) { return socketPath + ".lock"; }

std::optional<SessionPaths> sessionPaths(const std::string& directory, const std::string& name,
                                         std::string& error) {
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
        error = "invalid session name '" + name + "': use a plain name without '/' or a leading '.'";
        return std::nullopt;
    }
    SessionPaths paths{directory + "/" + name + ".sock", directory + "/" + name + ".json"};
    if (paths.socket.size() > socketPathLimit) {
        error = "session name '" + name + "' is too long: the socket path " + paths.socket + " has " +
                std::to_string(paths.socket.size()) + " bytes, at most " +
                std::to_string(socketPathLimit) + " are possible";
        return std::nullopt;
    }
    return paths;
}

}  // namespace corvel
