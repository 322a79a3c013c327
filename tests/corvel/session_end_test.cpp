// How a session's program ends with the session, and how its end is reported: kill and SIGTERM
// leave none of the program's processes behind, and an exit is reported while a process the
// program left behind keeps its terminal or its pipes open.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "client/session_link.h"
#include "corvel/corvel_runner.h"

namespace corvel::test {
namespace {

class SessionEnd : public CorvelRunner {
protected:
    // Starts `script` in session `name` and waits until it has written the file `ready`.
    void start(const std::string& name, bool pipe, const std::string& script) {
        killAfterwards({name});
        std::vector<std::string> words{"new", name};
        if (pipe) words.emplace_back("--pipe");
        words.insert(words.end(), {"--", "/bin/sh", "-c", script});
        Result started = run(words);
        ASSERT_EQ(started.status, 0) << started.errors;
        ASSERT_TRUE(eventually([&] { return fileExists(scratch_.file("ready")); }, 10000ms)) << name;
    }
    nlohmann::json status(const std::string& name) const { return readStatusFile(sessions_.file(name + ".json")); }
    // The state ls gives the session; empty when it lists no such session.
    std::string listedState(const std::string& name) const {
        nlohmann::json listing = nlohmann::json::parse(run({"ls", "--json"}).output, nullptr, false);
        if (!listing.is_array()) return "";
        for (const nlohmann::json& item : listing) {
            if (item.value("name", "") == name) return item.value("state", "");
        }
        return "";
    }
};

// True once no process of the group is left (a zombie nobody reaps would count as one).
bool groupGone(pid_t group) {
    return eventually([&] { return ::killpg(group, 0) != 0 && errno == ESRCH; }, 10000ms);
}

// Whatever a test saw, no process it started outlives it.
struct GroupKiller {
    pid_t group;
    ~GroupKiller() {
        if (group > 1) ::killpg(group, SIGKILL);
    }
};

// Terminal and pipe mode, a program that ignores the hang-up, one that ignores SIGTERM too,
// and one that ends on the hang-up while a process it started in its group ignores both:
// kill says it ended the session only once no process of the program's group is left;
// SIGTERM to the daemon hangs up a pipe-mode program as closing a terminal hangs up a
// terminal's.
TEST_F(SessionEnd, NoProcessOfTheProgramOutlivesItsSession) {
    struct Case {
        std::string name;
        bool pipe;
        std::string traps;  // the signals the program's looping part ignores
        bool inBackground;  // that part runs in the background of a program that waits for it
        bool bySigterm;     // the daemon gets SIGTERM instead of corvel kill
    };
    const Case cases[] = {
        {"terminal-hup", false, "trap '' HUP", false, false},
        {"terminal-hup-term", false, "trap '' HUP TERM", false, false},
        {"terminal-left-in-group", false, "trap '' HUP TERM", true, false},
        {"pipe-hup", true, "trap '' HUP", false, false},
        {"pipe-hup-term", true, "trap '' HUP TERM", false, false},
        {"pipe-left-in-group", true, "trap '' HUP TERM", true, false},
        {"pipe-sigterm", true, ":", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(scratch_.file("ready"));
        // The loop's sleeps are processes of the group too.
        std::string loop = c.traps + "; : > " + scratch_.file("ready") + "; while :; do sleep 1; done";
        start(c.name, c.pipe, c.inBackground ? "(" + loop + ") & wait" : loop);
        nlohmann::json fields = status(c.name);
        ASSERT_TRUE(fields.contains("pid") && fields.contains("daemon"));
        auto program = fields["pid"].get<pid_t>();
        GroupKiller killer{program};
        if (c.bySigterm) {
            ASSERT_EQ(::kill(fields["daemon"].get<pid_t>(), SIGTERM), 0);
        } else {
            Result killed = run({"kill", c.name});
            EXPECT_EQ(killed.status, 0) << killed.errors;
            EXPECT_EQ(killed.errors, "");
        }
        EXPECT_TRUE(groupGone(program)) << "the program's group " << program << " outlived the session";
        EXPECT_TRUE(eventually([&] { return !fileExists(sessions_.file(c.name + ".json")); }));
    }
}

// A program that exits while a process it left behind, in a session of its own, keeps the
// terminal (or the pipes) open: the attached client gets the exit status, ls shows the end and
// wait returns it; then the session ends as any ended one does, and the process it left runs
// on, detached.
TEST_F(SessionEnd, AnExitIsReportedWhileALeftProcessHoldsTheOutput) {
    for (bool pipe : {false, true}) {
        std::string name = pipe ? "pipe" : "terminal";
        SCOPED_TRACE(name);
        for (const char* file : {"ready", "go", "left"}) std::filesystem::remove(scratch_.file(file));
        std::string leave = "setsid /bin/sh -c 'echo $$ > " + scratch_.file("left") + "; exec sleep 1000' & ";
        start(name, pipe,
              leave + "while [ ! -s " + scratch_.file("left") + " ]; do sleep 0.05; done; : > " + scratch_.file("ready") +
                  "; while [ ! -e " + scratch_.file("go") + " ]; do sleep 0.05; done; exit 5");
        auto left = static_cast<pid_t>(std::stol(readFile(scratch_.file("left"))));
        GroupKiller killer{left};  // it leads a process group of its own
        LinkError error = LinkError::none;
        std::optional<SessionLink> client = SessionLink::connect(sessions_.file(name + ".sock"), &error);
        ASSERT_TRUE(client);
        Transcript transcript;
        ASSERT_TRUE(receiveUntil(*client, transcript, [](const Transcript& t) { return t.replayEnded; }));

        std::ofstream(scratch_.file("go")).close();
        EXPECT_TRUE(receiveUntil(*client, transcript, [](const Transcript& t) { return t.exitStatus.has_value(); }, 10000ms));
        EXPECT_EQ(transcript.exitStatus, std::optional<std::int32_t>(5));
        EXPECT_EQ(listedState(name), "exited 5");
        EXPECT_EQ(run({"wait", name, "--timeout", "10"}).status, 5);

        client.reset();
        EXPECT_TRUE(eventually([&] { return !fileExists(sessions_.file(name + ".json")); }));
        EXPECT_EQ(::kill(left, 0), 0) << "the process the program left behind was ended";
    }
}

// A daemon closes the connection, then removes its files and ends: kill returns only once the
// name is free, so that a start of the same name right after it succeeds. strace makes each
// of the daemon's unlinks late, which widens that moment to seconds.
TEST_F(SessionEnd, KillReturnsOnceTheNameIsFreeAgain) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    if (::system("/usr/bin/strace -qq -o /dev/null /bin/true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
    }
    killAfterwards({"s"});
    Process traced("/usr/bin/strace",
                   {"strace", "-qq", "-o", "/dev/null", "-e", "trace=unlink", "-e", "inject=unlink:delay_enter=300000",
                    daemonBinary(), "--id", "slow-to-end", "--socket", sessions_.file("s.sock"), "--shell", "/bin/sh"},
                   shellEnvironment());
    ASSERT_TRUE(eventually([&] { return status("s").value("daemon", 0) > 0; }, 10000ms)) << traced.errorText();
    Result killed = run({"kill", "s"});
    EXPECT_EQ(killed.status, 0) << killed.errors;
    Result started = run({"new", "s", "--shell", "/bin/sh"});
    EXPECT_EQ(started.status, 0) << started.errors;
    traced.waitExit();  // its status is not looked at: a leak checker cannot run under strace
}

}  // namespace
}  // namespace corvel::test
