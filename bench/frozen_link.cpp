// A link to a session on another machine freezes without closing (a laptop asleep, a NAT
// that forgot the flow): through a relay between ssh and an sshd of the benchmark's own on
// 127.0.0.1, the time until corvel notices, and the time until the session is back after
// the network returns. Baselines from the same run: ssh alone noticing the same freeze with
// the keep-alives corvel gives it, and a fresh ssh connection through the relay.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "e2e/freezing_relay.h"
#include "e2e/loopback_ssh.h"
#include "platform/platform.h"
#include "scenarios.h"
#include "system/io.h"
#include "system/spawn.h"

namespace corvel::bench {
namespace {

using namespace std::chrono_literals;
using test::FreezingRelay;

const std::vector<std::string> toolEnvironment{"PATH=/usr/local/bin:/usr/bin:/bin"};
// ssh's own watch, as corvel sets it for plain ssh.
const std::vector<std::string> keepAlives{"-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3",
                                          "-o", "ConnectTimeout=15"};

// A child whose standard input, output and error are pipes to the benchmark.
struct PipedChild {
    pid_t pid = -1;
    OwnedFd input, output, errors;
    std::string outputSeen, errorsSeen;
};

std::optional<PipedChild> spawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::array<std::array<int, 2>, 3> pipes{};
    for (auto& ends : pipes) {
        if (platform::openPipe(ends) != 0) return std::nullopt;
    }
    PipedChild child;
    child.input.reset(pipes[0][1]);
    child.output.reset(pipes[1][0]);
    child.errors.reset(pipes[2][0]);
    OwnedFd childEnds[3] = {OwnedFd(pipes[0][0]), OwnedFd(pipes[1][1]), OwnedFd(pipes[2][1])};
    Spawn spawn;
    for (int fd = 0; fd < 3; ++fd) spawn.duplicate(childEnds[fd].get(), fd);
    if (spawn.start(&child.pid, argv.front(), argv, environment) != 0) return std::nullopt;
    return child;
}

// Reads `fd` into `seen` until it holds `text`; the seconds that took, or nothing on a time-out.
std::optional<double> waitForText(int fd, std::string& seen, const std::string& text, std::chrono::seconds timeout) {
    auto start = Clock::now();
    while (seen.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout - Clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return secondsSince(start);
}

// Waits up to `timeout` for `pid` to end; the seconds that took, or nothing.
std::optional<double> waitForEnd(pid_t pid, std::chrono::seconds timeout) {
    auto start = Clock::now();
    while (Clock::now() - start < timeout) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return secondsSince(start);
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

void endChild(PipedChild& child) {
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    reapOrKill(child.pid, 5000ms);
    child.pid = -1;
}

// An sshd of the benchmark's own on 127.0.0.1, with keys made for the purpose.
class BenchSshd {
public:
    explicit BenchSshd(std::string directory) : directory_(std::move(directory)) {}
    ~BenchSshd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            reapOrKill(pid_, 5000ms);
        }
    }
    BenchSshd(const BenchSshd&) = delete;
    BenchSshd& operator=(const BenchSshd&) = delete;

    // Empty once ssh gets through to it; else why not.
    std::string start() {
        if (!std::filesystem::exists(test::sshdPath)) return "openssh-server is not installed";
        std::filesystem::create_directories(directory_);
        for (const char* key : {"host_key", "user_key"}) {
            runCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvel-bench", "-f",
                        directory_ + "/" + key});
        }
        std::error_code failed;
        std::filesystem::copy_file(directory_ + "/user_key.pub", directory_ + "/authorized_keys", failed);
        if (failed) return "ssh-keygen made no key";
        port_ = test::freeLoopbackPort();
        test::writeLoopbackSshConfigs(directory_, port_);
        pid_ = spawnQuietly({test::sshdPath, "-D", "-f", directory_ + "/sshd_config"}, toolEnvironment);
        for (auto start = Clock::now(); Clock::now() - start < 10s; std::this_thread::sleep_for(100ms)) {
            if (freshConnectionSeconds(port_)) return "";
        }
        return "ssh does not get through to the benchmark's sshd";
    }

    int port() const { return port_; }
    // ssh to the sshd through `port`, with `options` first.
    std::vector<std::string> ssh(int port, const std::vector<std::string>& options = {}) const {
        std::vector<std::string> argv{"/usr/bin/ssh", "-F", directory_ + "/ssh_config", "-p", std::to_string(port)};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    // A CORVEL_SSH program that runs ssh so.
    std::string wrapper(const std::string& name, int port, const std::vector<std::string>& options) const {
        std::string path = directory_ + "/" + name;
        std::string line = "#!/bin/sh\nexec";
        for (const std::string& word : ssh(port, options)) line += " '" + word + "'";
        std::ofstream(path) << line << " \"$@\"\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    // How long `ssh HOST true` through `port` takes, when it succeeds.
    std::optional<double> freshConnectionSeconds(int port) const {
        std::vector<std::string> argv = ssh(port, {"-T", "127.0.0.1", "true"});
        auto start = Clock::now();
        pid_t pid = spawnQuietly(argv, toolEnvironment);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return secondsSince(start);
    }

private:
    std::string directory_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// ssh alone, with corvel's keep-alives: how long it takes to give up on a frozen link.
std::optional<double> sshAloneNotices(const BenchSshd& sshd, FreezingRelay& relay) {
    std::vector<std::string> argv = sshd.ssh(relay.port(), keepAlives);
    argv.insert(argv.end(), {"-T", "127.0.0.1", "cat"});
    std::optional<PipedChild> ssh = spawnPiped(argv, toolEnvironment);
    if (!ssh) return std::nullopt;
    std::optional<double> noticed;
    if (writeAll(ssh->input.get(), asBytes("x\n")) && waitForText(ssh->output.get(), ssh->outputSeen, "x\n", 20s)) {
        relay.freeze();
        noticed = waitForEnd(ssh->pid, 60s);
        if (noticed) ssh->pid = -1;
        relay.thaw();
    }
    endChild(*ssh);
    return noticed;
}

struct Recovery {
    double noticedSeconds = 0;
    double backSeconds = 0;
};

// corvel attached to a cat session through `ssh`: the link freezes for `outage`, longer than
// an attempt to reconnect is given, then comes back.
std::optional<Recovery> corvelRecovers(const std::vector<std::string>& environment, const std::string& corvel,
                                       FreezingRelay& relay, std::chrono::seconds outage) {
    std::optional<PipedChild> client =
        spawnPiped({corvel, "attach", "--reconnect-for", "300", "127.0.0.1:frozen"}, environment);
    if (!client) return std::nullopt;
    std::optional<Recovery> recovery;
    if (writeAll(client->input.get(), asBytes("x\n")) &&
        waitForText(client->output.get(), client->outputSeen, "x\n", 30s)) {
        relay.freeze();
        auto frozenAt = Clock::now();
        std::optional<double> noticed = waitForText(client->errors.get(), client->errorsSeen, "[lost the link", 60s);
        std::this_thread::sleep_until(frozenAt + outage);
        relay.thaw();
        std::optional<double> back = waitForText(client->errors.get(), client->errorsSeen, "[reconnected", 60s);
        if (noticed && back) recovery = Recovery{*noticed, *back};
    }
    endChild(*client);
    return recovery;
}

}  // namespace

void frozenLink(Bench& bench) {
    BenchSshd sshd(bench.scratch.file("sshd"));
    if (std::string problem = sshd.start(); !problem.empty()) {
        bench.results.note("frozen link: not measured: " + problem);
        return;
    }
    FreezingRelay relay(sshd.port());
    Metric& notice = bench.results.metric("frozen link", "time to notice a frozen link", "s", "ssh alone");
    Metric& back = bench.results.metric("frozen link", "time back after the network returns", "s", "fresh ssh connection");
    std::string corvel = besideThisProgram("../src/corvel");
    std::string sessions = bench.scratch.file("frozen-sessions");
    std::filesystem::create_directories(sessions);
    runCommand({"/usr/bin/env", "CORVEL_DIR=" + sessions, corvel, "new", "--pipe", "frozen", "--", "/bin/cat"});
    const std::vector<std::pair<std::string, std::string>> variants{
        {"corvel over ssh", sshd.wrapper("ssh-with-keep-alives", relay.port(), keepAlives)},
        {"corvel over a CORVEL_SSH", sshd.wrapper("ssh-bare", relay.port(), {})},
    };
    // Longer than the 10 s an attempt to reconnect is given, so that one is.
    std::chrono::seconds outage = bench.plan.quick ? 6s : 12s;
    for (int repetition = 0; repetition < bench.plan.repetitions; ++repetition) {
        if (std::optional<double> seconds = sshAloneNotices(sshd, relay)) bench.results.add(notice, "ssh alone", *seconds);
        if (std::optional<double> seconds = sshd.freshConnectionSeconds(relay.port())) {
            bench.results.add(back, "fresh ssh connection", *seconds);
        }
        for (const auto& [target, wrapper] : variants) {
            std::vector<std::string> environment = toolEnvironment;
            environment.insert(environment.end(), {"CORVEL_SSH=" + wrapper, "HOME=" + sessions,
                                                   "CORVEL_REMOTE=CORVEL_DIR='" + sessions + "' '" + corvel + "'"});
            if (std::optional<Recovery> recovery = corvelRecovers(environment, corvel, relay, outage)) {
                bench.results.add(notice, target, recovery->noticedSeconds);
                bench.results.add(back, target, recovery->backSeconds);
            }
        }
    }
    runCommand({"/usr/bin/env", "CORVEL_DIR=" + sessions, corvel, "kill", "frozen"});
}

}  // namespace corvel::bench
