#pragma once

// Processes and the figures the kernel keeps about them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// A child on a new pseudo-terminal of 24 rows by 80 columns, which is its controlling
// terminal; `master` is the benchmark's side.
struct TerminalChild {
    pid_t pid = -1;
    int master = -1;
};
TerminalChild spawnOnTerminal(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment);

// A child with standard input and output on /dev/null; the caller reaps it.
pid_t spawnQuietly(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
// Runs a command to its end and returns its standard output.
std::string runCommand(const std::vector<std::string>& argv);

// Waits up to `timeout` for `pid` to end; then kills it and waits for good.
void reapOrKill(pid_t pid, std::chrono::milliseconds timeout);
bool processAlive(pid_t pid);

// Scheduler figures: time on a CPU and the number of times the process was switched in.
struct CpuFigures {
    std::uint64_t runNanoseconds = 0;
    std::uint64_t timesScheduled = 0;
};
CpuFigures cpuOf(pid_t pid);
std::uint64_t contextSwitchesOf(pid_t pid);

// Private (unshared) and proportional memory in KiB, from smaps_rollup. Private memory
// includes clean pages of files no other process maps (a lone daemon's own executable);
// the dirty part is what the process alone holds and cannot give back.
struct MemoryFigures {
    double ussKiB = 0;
    double pssKiB = 0;
    double privateDirtyKiB = 0;
};
MemoryFigures memoryOf(pid_t pid);

std::string readWholeFile(const std::string& path);

// The path of a file given relative to the directory of this program.
std::string besideThisProgram(const std::string& relative);

// A connected Unix stream socket; throws when nothing listens at `path`.
int connectUnix(const std::string& path);
// A Unix stream socket listening at `path`; throws when it cannot.
int listenUnix(const std::string& path);

// A fresh directory under /tmp, removed with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace corvel::bench
