// What the tests read about processes on Linux: /proc, and close_range for a child's descriptors.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

// Answers questions about a process by parsing text files and links under /proc/PID, with no state
// kept between calls. The signal queries share signalField, and the others pick their own field
// out of a file. A field that is not found gives an empty optional, or -1 from memoryKiB.
// closeDescriptorsFrom is the exception: it reads nothing and acts on the calling process.
std::string procPath(pid_t pid, const std::string& entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// A hexadecimal signal set from /proc/PID/status, standard signals (1 to 31) only: 32 and 33
// are the C library's own, ignored in every program it spawns.
std::optional<std::uint32_t> signalField(pid_t pid, const std::string& field) {
    std::string status = readFile(procPath(pid, "status"));
    // The leading newline ties the match to the start of a line, and the 3 added below skips that
    // newline, the colon and the tab.
    std::size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return {};
    unsigned long long mask = std::strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
    return static_cast<std::uint32_t>(mask & 0x7fffffffULL);
}

}  // namespace

std::optional<std::vector<OpenDescriptor>> openDescriptorsOf(pid_t pid) {
    std::string directory = procPath(pid, "fd");
    DIR* fds = ::opendir(directory.c_str());
    if (fds == nullptr) return {};
    std::vector<OpenDescriptor> open;
    while (dirent* entry = ::readdir(fds)) {
        // Skips "." and "..", which atoi would turn into descriptor 0.
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (pid == ::getpid() && fd == ::dirfd(fds)) continue;  // the listing's own
        char target[4096];
        ssize_t n = ::readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target);
        // readlink writes no terminating NUL, so the length comes from n. A descriptor whose link
        // cannot be read is still listed, with an empty path.
        open.push_back(
            {fd, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string()});
    }
    ::closedir(fds);
    std::sort(open.begin(), open.end(),
              [](const OpenDescriptor& a, const OpenDescriptor& b) { return a.fd < b.fd; });
    return open;
}

// Closes the gaps between the kept descriptors: with lowest 3 and keep {7, 5} it closes 3 to 4,
// then 6, then everything from 8 up.
void closeDescriptorsFrom(int lowest, std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned next = static_cast<unsigned>(lowest);
    for (int fd : keep) {
        // Negative entries must go before the cast makes them huge; duplicates fall below next and
        // are skipped too.
        if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
        // Without this test, keeping 0 with next at 0 would wrap the upper bound round and close
        // everything.
        if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(next, ~0U, 0);
}

std::optional<std::string> commandLineOf(pid_t pid) {
    std::string words = readFile(procPath(pid, "cmdline"));
    if (words.empty()) return {};
    return words;
}

long memoryKiB(pid_t pid, const std::string& field) {
    std::istringstream status(readFile(procPath(pid, "status")));
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the padding before the number and stops at the unit after it.
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

std::optional<long> timesScheduledOf(pid_t pid) {
    // The third field of /proc/PID/schedstat: time slices run on a processor.
    std::istringstream stats(readFile(procPath(pid, "schedstat")));
    long runNanoseconds = 0, waitNanoseconds = 0, slices = 0;
    if (!(stats >> runNanoseconds >> waitNanoseconds >> slices)) return {};
    return slices;
}

std::optional<std::chrono::microseconds> cpuTimeOf(pid_t pid) {
    // Fields 14 and 15 of /proc/PID/stat, counted after the command name in parentheses,
    // which may itself hold spaces.
    std::string stat = readFile(procPath(pid, "stat"));
    // The name may hold a closing parenthesis as well, so the last one counts. Two characters on
    // is field 3, where the loop starts.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // User and system time are summed in clock ticks; at 100 ticks a second, 7 ticks become
        // 70000 microseconds.
        if (i >= 14) ticks += std::stoll(field);
        if (i == 15) return std::chrono::microseconds(ticks * 1000000 / ::sysconf(_SC_CLK_TCK));
    }
    return {};
}

std::optional<std::uint32_t> ignoredSignalsOf(pid_t pid) {
    return signalField(pid, "SigIgn");
}

std::optional<std::uint32_t> blockedSignalsOf(pid_t pid) {
    return signalField(pid, "SigBlk");
}

}  // namespace corvel::test
