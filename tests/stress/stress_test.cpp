// Faults and floods, each with a deadline and a check that nothing was lost. The short form
// runs in `make test`; CORVEL_STRESS_SCALE (set by `make stress`) multiplies the rounds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

int scale() {
    const char* text = std::getenv("CORVEL_STRESS_SCALE");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 1;
}

// Prints a figure for the reliability report.
void report(const std::string& what, long long value) {
    std::cout << "[figure] " << what << ": " << value << std::endl;
}

// What the daemon holds for good (see keptDescriptorsOf); a list that cannot be read fails the test.
std::vector<OpenDescriptor> keptDescriptors(pid_t pid, const std::string& statusPath) {
    std::optional<std::vector<OpenDescriptor>> kept = keptDescriptorsOf(pid, statusPath);
    if (!kept) ADD_FAILURE() << "cannot list the descriptors of " << pid;
    return kept.value_or(std::vector<OpenDescriptor>{});
}

std::vector<std::string> flood() { return {"--pipe", "--exec", "/usr/bin/seq", "--arg", "1", "--arg", "inf"}; }

TEST(Stress, AttachDetachCyclesDuringAFloodSeeContiguousOutput) {
    TempDir dir;
    Daemon daemon(dir, flood());
    ASSERT_TRUE(daemon.waitReady());
    int cycles = 300 * scale(), held = 0, dropped = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SessionLink link = daemon.attach();
        Transcript transcript;
        bool complete = receiveUntil(link, transcript, [](const Transcript& t) {
            return t.replayEnded && t.live.size() >= 4096;
        }, 10000ms);
        ASSERT_TRUE(complete || transcript.closed) << "cycle " << cycle;
        (complete ? held : dropped) += 1;
        ASSERT_TRUE(transcript.all().size() < 100 || contiguousNumbers(transcript.all())) << "cycle " << cycle;
    }
    EXPECT_TRUE(daemon.process().running());
    report("attach/detach cycles held during a flood", held);
    report("clients dropped for falling behind", dropped);
}

TEST(Stress, VanishingClientsAndAConnectionBurstLeaveNoTrace) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    pid_t pid = daemon.process().pid();
    // The daemon holds all it keeps once its status file is there; the shell has started too
    // once the foreground group is recorded.
    ASSERT_TRUE(eventually([&] { return readStatusFile(daemon.statusPath()).value("fg", 0) != 0; }));
    std::vector<OpenDescriptor> baseline = keptDescriptors(pid, daemon.statusPath());
    long residentBefore = memoryKiB(pid, "VmRSS");
    ASSERT_GT(residentBefore, 0) << "the resident size cannot be read";

    int vanished = 100 * scale();
    for (int i = 0; i < vanished; ++i) {
        SessionLink link = daemon.attach();
        ByteBuffer half;
        appendFrameHeader(half, static_cast<std::uint8_t>(FrameType::resize), 4);
        half.append(asBytes("\x01"));
        link.queueRaw(half.bytes().first(static_cast<std::size_t>(i) % half.size() + 1));
        link.sendQueued(1000);
    }
    int burst = std::min<int>(1000, static_cast<int>(limit.rlim_cur) - 64);
    std::vector<SessionLink> links;
    for (int i = 0; i < burst; ++i) links.push_back(daemon.attach());
    // Only the last connection is attached; it works.
    SessionLink& last = links.back();
    Transcript transcript;
    last.queueInput(asBytes("echo sur''vived\n"));
    EXPECT_TRUE(receiveUntilText(last, transcript, "survived", 20000ms));
    Transcript first;
    EXPECT_TRUE(receiveUntil(links.front(), first, [](const Transcript& t) { return t.closed; }));
    links.clear();
    EXPECT_TRUE(eventually([&] { return keptDescriptors(pid, daemon.statusPath()).size() == baseline.size(); }, 10000ms))
        << "open now:" << listDescriptors(keptDescriptors(pid, daemon.statusPath())) << "\nbefore:"
        << listDescriptors(baseline);
    // Nothing is kept per connection: what stays is the read buffer and queues a client has
    // used once, well under a MiB.
    if (!sanitized()) {
        long residentAfter = memoryKiB(pid, "VmRSS");
        EXPECT_LT(residentAfter, residentBefore + 1024) << residentAfter << " KiB resident, " << residentBefore << " before";
        report("resident KiB after the burst, over the baseline", residentAfter - residentBefore);
    }
    EXPECT_TRUE(daemon.process().running());
    report("clients that vanished mid-frame", vanished);
    report("connections in one burst", burst);
}

TEST(Stress, TheSocketDeletedAgainAndAgainWhileAttached) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    // Admitted first: a connection still waiting in a listener that is replaced goes with it.
    ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.replayEnded; }));
    int rounds = 5 * scale();
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(::unlink(daemon.socketPath().c_str()), 0);
        ASSERT_TRUE(eventually([&] { return fileExists(daemon.socketPath()); }, 3000ms)) << round;
        std::string marker = "round" + std::to_string(round) + "done";
        link.queueInput(asBytes("echo round" + std::to_string(round) + "''done\n"));
        ASSERT_TRUE(receiveUntilText(link, transcript, marker)) << round;
    }
    report("socket deletions survived", rounds);
}

TEST(Stress, BrokenStatusFilesAndAKilledDaemonDoNotStopTheNextStart) {
    TempDir dir;
    std::string status = dir.file("s.json");
    auto startAndUse = [&](const std::string& what) {
        Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin"});
        // The socket of a killed daemon may still be there: wait until this one answers.
        std::optional<SessionLink> connected;
        ASSERT_TRUE(eventually([&] {
            connected = SessionLink::connect(daemon.socketPath(), nullptr);
            return connected.has_value();
        })) << what;
        SessionLink& link = *connected;
        Transcript transcript;
        link.queueInput(asBytes("echo o''k\n"));
        EXPECT_TRUE(receiveUntilText(link, transcript, "ok")) << what;
        ::kill(daemon.process().pid(), SIGKILL);  // leaves its files behind
        daemon.process().waitExit();
    };
    startAndUse("first start");
    startAndUse("after SIGKILL");
    std::ofstream(status, std::ios::trunc) << "{\"daemon\":";
    startAndUse("truncated status file");
    std::ofstream(status, std::ios::trunc) << "\x01\x02 garbage";
    startAndUse("corrupted status file");
    ::unlink(status.c_str());
    ::mkdir(status.c_str(), 0700);
    startAndUse("status path is a directory");
    ::rmdir(status.c_str());
    std::ofstream(dir.file("elsewhere")) << "keep me";
    ::symlink(dir.file("elsewhere").c_str(), status.c_str());
    startAndUse("status path is a link");
    EXPECT_EQ(readFile(dir.file("elsewhere")), "keep me");
    report("restarts after faults", 6);
}

}  // namespace
}  // namespace corvel::test
