#include "process.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvel::bench {
namespace {

std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void execOrDie(std::vector<std::string> argv, std::vector<std::string> environment) {
    std::vector<char*> args = pointersTo(argv);
    std::vector<char*> env = pointersTo(environment);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
}

}  // namespace

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TerminalChild spawnOnTerminal(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) < 0) throw std::runtime_error("openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
        if (slave > 2) ::close(slave);
        execOrDie(argv, environment);
    }
    ::close(slave);
    return {pid, master};
}

pid_t spawnQuietly(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        execOrDie(argv, environment);
    }
    return pid;
}

std::string runCommand(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) < 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(null, 2);
        ::close(pipeFds[0]);
        std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=/tmp"};
        execOrDie(argv, environment);
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    reapOrKill(pid, std::chrono::seconds(10));
    return output;
}

void reapOrKill(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

}  // namespace

int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to " + path);
    }
    return fd;
}

int listenUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(fd, 16) < 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + path);
    }
    return fd;
}

CpuFigures cpuOf(pid_t pid) {
    std::istringstream stat(readWholeFile("/proc/" + std::to_string(pid) + "/schedstat"));
    CpuFigures figures;
    std::uint64_t waiting = 0;
    stat >> figures.runNanoseconds >> waiting >> figures.timesScheduled;
    return figures;
}

std::uint64_t contextSwitchesOf(pid_t pid) {
    std::istringstream status(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::uint64_t total = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

MemoryFigures memoryOf(pid_t pid) {
    std::istringstream rollup(readWholeFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    MemoryFigures figures;
    std::string key;
    double value = 0;
    std::string unit;
    std::string header;
    std::getline(rollup, header);
    while (rollup >> key >> value >> unit) {
        if (key == "Pss:") figures.pssKiB = value;
        if (key == "Private_Clean:" || key == "Private_Dirty:") figures.ussKiB += value;
        if (key == "Private_Dirty:") figures.privateDirtyKiB = value;
    }
    return figures;
}

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/cvb.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string besideThisProgram(const std::string& relative) {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace corvel::bench
