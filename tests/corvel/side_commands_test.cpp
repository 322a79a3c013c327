// corvel's commands that look at or feed a session without taking it over: dump, tail, send
// and wait.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "corvel/corvel_runner.h"

namespace corvel::test {
namespace {

class SideCommands : public CorvelRunner {
protected:
    void startJob(const std::string& name, const std::string& script) {
        killAfterwards({name});
        ASSERT_EQ(run({"new", name, "--pipe", "--", "/bin/sh", "-c", script}).status, 0);
    }
    bool ended(const std::string& name) {
        return eventually([&] { return readStatusFile(sessions_.file(name + ".json")).contains("exit"); });
    }
};

// A dump reads a kept session's history and says how it ended, and leaves it for its reader.
TEST_F(SideCommands, ADumpOfAnEndedSessionSaysHowItEndedAndLeavesIt) {
    startJob("k", "echo last words; exit 5");
    ASSERT_TRUE(ended("k"));
    for (int i = 0; i < 2; ++i) {
        Result dumped = run({"dump", "k"});
        EXPECT_EQ(dumped.status, 0);
        EXPECT_EQ(dumped.output, "last words\n");
        EXPECT_EQ(dumped.errors, "corvel: session k has ended with exit status 5\n");
    }
    EXPECT_NE(run({"ls"}).output.find("exited 5"), std::string::npos);
    Result waited = run({"wait", "k"});
    EXPECT_EQ(waited.status, 5);
    EXPECT_EQ(run({"ls"}).output, "");
}

// wait exits with the program's status, at once for one that has ended; a timeout and a session
// that goes without a status have statuses of their own.
TEST_F(SideCommands, WaitExitsWithTheProgramsStatus) {
    startJob("done", "exit 3");
    ASSERT_TRUE(ended("done"));
    EXPECT_EQ(run({"wait", "done"}).status, 3);

    startJob("later", "read x; exit 4");
    Result early = run({"wait", "later", "--timeout", "0.2"});
    EXPECT_EQ(early.status, 124);
    EXPECT_EQ(early.errors, "");
    EXPECT_EQ(run({"send", "later", "--enter"}).status, 0);
    EXPECT_EQ(run({"wait", "later"}).status, 4);

    startJob("victim", "read x");
    pid_t daemon = readStatusFile(sessions_.file("victim.json")).value("daemon", 0);
    auto daemonDescriptors = [&] { return openDescriptorsOf(daemon).value_or(std::vector<OpenDescriptor>{}).size(); };
    std::size_t before = daemonDescriptors();
    std::string waitOutput = scratch_.file("wait-status");
    Process waiter("/bin/sh", {"sh", "-c", corvelBinary() + " wait victim; echo $? > " + waitOutput}, environment());
    ASSERT_TRUE(eventually([&] { return daemonDescriptors() == before + 1; }));  // the waiter is in
    EXPECT_EQ(run({"kill", "victim"}).status, 0);
    EXPECT_EQ(waiter.waitExit(), 0);
    EXPECT_EQ(readFile(waitOutput), "125\n");
    EXPECT_EQ(waiter.errorText(), "corvel: session victim went away without an exit status (killed?)\n");

    Result missing = run({"wait", "nothing"});
    EXPECT_EQ(missing.status, 125);
    EXPECT_EQ(missing.errors, "corvel: no session named nothing\n");
}

// A live session whose status file does not read (cut short by a full disk, emptied, or not
// a file at all) is not reached through its own socket to learn more, which would take it
// from whoever is attached: each command says why, with its failing status.
TEST_F(SideCommands, AStatusFileThatDoesNotReadIsSaidAndNobodyIsDisplaced) {
    startJob("bs", "exec cat");
    std::string statusPath = sessions_.file("bs.json");
    LinkError error = LinkError::none;
    std::optional<SessionLink> owner = SessionLink::connect(sessions_.file("bs.sock"), &error);
    ASSERT_TRUE(owner) << describe(error);
    // Once the daemon has said so, it has nothing more to write there while nobody comes.
    ASSERT_TRUE(eventually([&] { return readStatusFile(statusPath).value("attached", false); }));
    std::string status = readFile(statusPath);
    while (std::optional<Frame> frame = owner->waitFrame(5000, &error)) {
        if (frame->kind() == FrameType::replayEnd) break;
    }
    ASSERT_EQ(error, LinkError::none) << describe(error);
    const std::pair<std::string, std::function<void()>> badFiles[] = {
        {"not a status file's JSON", [&] { std::ofstream(statusPath) << R"({"session": "x", "daemon": )"; }},
        {"empty", [&] { std::ofstream(statusPath) << ""; }},
        {"not a regular file", [&] { ASSERT_EQ(::mkfifo(statusPath.c_str(), 0600), 0); }},
    };
    const std::pair<std::vector<std::string>, int> commands[] = {
        {{"send", "bs", "hello"}, 1}, {{"wait", "bs", "--timeout", "1"}, 125}, {{"tail", "bs"}, 1},
        {{"watch", "bs"}, 1},         {{"dump", "bs"}, 1},
    };
    for (const auto& [problem, makeBad] : badFiles) {
        std::filesystem::remove(statusPath);
        makeBad();
        for (const auto& [words, failure] : commands) {
            Result result = run(words);
            EXPECT_EQ(result.status, failure) << problem << ": " << words[0];
            EXPECT_EQ(result.errors, "corvel: session bs runs, but its status file " + statusPath + " cannot be read (" +
                                         problem + "); nothing was done\n")
                << words[0];
        }
        // Restored before the daemon might rewrite it (a FIFO would hold it up).
        std::filesystem::remove(statusPath);
        std::ofstream(statusPath) << status;
    }
    std::optional<Frame> displaced = owner->waitFrame(200, &error);
    EXPECT_FALSE(displaced) << "a frame of type " << int(displaced->type);
    EXPECT_EQ(error, LinkError::timedOut) << "the attached client was displaced: " << describe(error);
}

// send types whole texts and returns once the program has them; standard input and --enter
// too; a session that has ended is refused.
TEST_F(SideCommands, SendTypesIntoTheSessionAndRefusesAnEndedOne) {
    startJob("cat", "exec cat");
    EXPECT_EQ(run({"send", "cat", "one", "two", "--enter"}).status, 0);
    std::string input = scratch_.file("input");
    std::ofstream(input) << std::string(200'000, 'z') << "\n";
    Result piped = run({"-c", "\"$0\" send cat - < " + input, corvelBinary()}, {}, "/bin/sh");
    EXPECT_EQ(piped.status, 0) << piped.errors;
    std::string expected = "one two\n" + std::string(200'000, 'z') + "\n";
    EXPECT_TRUE(eventually([&] { return run({"tail", "cat"}).output == expected; }));

    startJob("over", "exit 2");
    ASSERT_TRUE(ended("over"));
    Result refused = run({"send", "over", "x"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors, "corvel: session over has ended (exit status 2); nothing was sent\n");
    EXPECT_EQ(run({"send", "cat"}).status, 2);  // nothing to send
}

// tail prints the history, or its last bytes; with -f the live output until the session ends.
TEST_F(SideCommands, TailPrintsTheHistoryAndFollowsTheOutput) {
    startJob("log", "echo first; read x; echo second; read y");
    EXPECT_TRUE(eventually([&] { return run({"tail", "log"}).output == "first\n"; }));
    EXPECT_EQ(run({"tail", "log", "-c", "3"}).output, "st\n");

    std::string followed = scratch_.file("followed");
    Process follower("/bin/sh", {"sh", "-c", corvelBinary() + " tail -f log > " + followed}, environment());
    ASSERT_TRUE(eventually([&] { return readStatusFile(sessions_.file("log.json")).value("watchers", 0) == 1; }));
    EXPECT_EQ(run({"send", "log", "--enter"}).status, 0);
    EXPECT_TRUE(eventually([&] { return readFile(followed) == "first\nsecond\n"; })) << readFile(followed);
    EXPECT_EQ(run({"send", "log", "--enter"}).status, 0);  // the job ends
    EXPECT_EQ(follower.waitExit(), 0);
    EXPECT_EQ(readFile(followed), "first\nsecond\n");
}

// With its side clients all connected, a session turns each command that would be one more
// away, and the command says why instead of "system error" or a terminal that fell behind.
TEST_F(SideCommands, ACommandBeyondTheSideClientLimitIsToldTheSessionHasItsSixteen) {
    startJob("full", "exec cat");
    std::vector<SessionLink> present;
    for (std::size_t i = 0; i < sideClientLimit; ++i) {
        LinkError error;
        std::optional<SessionLink> link = SessionLink::connect(sessions_.file("full.side"), &error);
        ASSERT_TRUE(link) << describe(error);
        link->queueFrame(FrameType::hello, asBytes("wait"));
        std::optional<Frame> welcome = link->waitFrame(5000, &error);
        ASSERT_TRUE(welcome && welcome->kind() == FrameType::welcome) << i << ": " << describe(error);
        present.push_back(std::move(*link));
    }
    const std::string told = "corvel: session full turned this client away: it has 16 watchers, senders and waiters already\n";
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"watch", "full"}, 7},
        {{"tail", "full"}, 7},
        {{"tail", "-f", "full"}, 7},
        {{"dump", "full"}, 7},
        {{"send", "full", "x"}, 7},
        {{"wait", "full"}, 125},
    };
    for (const auto& [words, status] : cases) {
        Result turned = run(words);
        EXPECT_EQ(turned.status, status) << words[0];
        EXPECT_EQ(turned.errors, told) << words[0];
    }
    present.pop_back();
    EXPECT_TRUE(eventually([&] { return run({"send", "full", "--enter", "in"}).status == 0; }));
}

}  // namespace
}  // namespace corvel::test
