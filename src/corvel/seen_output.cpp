#include "corvel/seen_output.h"

#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "system/io.h"
#include "system/session_files.h"

namespace corvel::tool {
namespace {

constexpr std::size_t windowLimit = 32;  // the oldest records go beyond this many windows

std::string keyOf(const TerminalWindow& window) { return window.device + " " + std::to_string(window.leader); }

// Whatever is at the path (a FIFO, a link to a device) is not waited on or read without end:
// no record is as long as a status file may be.
nlohmann::json readRecord(const std::string& path) {
    std::optional<std::string> text = readFileText(path);
    if (!text) return nlohmann::json::object();
    nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    return record.is_object() ? record : nlohmann::json::object();
}

}  // namespace

std::optional<TerminalWindow> thisWindow() {
    if (::isatty(STDOUT_FILENO) != 1) return std::nullopt;
    const char* device = ::ttyname(STDOUT_FILENO);
    pid_t leader = ::tcgetsid(STDOUT_FILENO);
    if (device == nullptr || leader <= 0) return std::nullopt;
    return TerminalWindow{device, leader};
}

std::optional<std::uint64_t> seenOffset(const std::string& path, const std::string& session,
                                        const TerminalWindow& window) {
    nlohmann::json record = readRecord(path);
    if (record.value("session", "") != session) return std::nullopt;
    auto windows = record.find("windows");
    if (windows == record.end() || !windows->is_array()) return std::nullopt;
    for (const nlohmann::json& entry : *windows) {
        if (entry.is_object() && entry.value("window", "") == keyOf(window) && entry.contains("offset") &&
            entry["offset"].is_number_unsigned()) {
            return entry["offset"].get<std::uint64_t>();
        }
    }
    return std::nullopt;
}

void recordSeen(const std::string& path, const std::string& session, const TerminalWindow& window,
                std::optional<std::uint64_t> offset) {
    nlohmann::json record = readRecord(path);
    if (record.value("session", "") != session) record = {{"session", session}};
    nlohmann::json windows = nlohmann::json::array();
    if (offset) windows.push_back({{"window", keyOf(window)}, {"offset", *offset}});
    auto old = record.find("windows");
    if (old != record.end() && old->is_array()) {
        for (const nlohmann::json& entry : *old) {
            if (windows.size() == windowLimit) break;
            if (entry.is_object() && entry.value("window", "") != keyOf(window)) windows.push_back(entry);
        }
    }
    record["windows"] = windows;
    // Written whole beside it and renamed over it: a reader never sees half a record. Each
    // writer has a temporary file of its own.
    std::string temporary = path + ".new" + std::to_string(::getpid());
    std::optional<FileIdentity> incoming;
    (void)replaceFile(path, temporary, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), incoming);
}

}  // namespace corvel::tool
