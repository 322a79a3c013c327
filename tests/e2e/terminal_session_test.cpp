// A login shell on a pseudo-terminal, attached to, detached from and attached to again.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace corvel::test {
namespace {

// Runs a daemon with small scripted shells on a pseudo-terminal and checks what a client receives,
// what the status file says and what remains once the session ends. Each test makes a temporary
// directory and starts a Daemon in it; nearly all wait for waitReady before attaching a
// SessionLink, whose frames gather in a Transcript that keeps replayed and live output apart. The
// scripts pause at a read or a sleep, so a session lasts until the test has looked at it. Keys are
// queued on the link, and where no receive follows they are sent with sendQueued before the link
// closes or other checks begin.
std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// Reads the file anew on each call, so a polling lambda sees the daemon's later rewrites, while a
// value kept from one call stays a snapshot.
nlohmann::json statusOf(const Daemon& daemon) { return readStatusFile(daemon.statusPath()); }

TEST(TerminalSession, AttachBeforeAnyOutputGetsReplayEndFirst) {
    TempDir dir;
    // The script prints nothing, and exec puts sleep in the shell's place, so the history is still
    // empty when the client attaches.
    Daemon daemon(dir, {"--shell", dir.script("quiet", "exec sleep 30")});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    // Takes the raw frame because the order is what counts: with no history to send, the
    // end-of-replay mark itself must come first, with no bytes in it.
    std::optional<Frame> first = link.waitFrame(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), FrameType::replayEnd);
    EXPECT_TRUE(first->payload.empty());
}

TEST(TerminalSession, DetachedOutputIsReplayedThenLiveOutputFollowsOnce) {
    TempDir dir;
    // Each read holds the script until a line is typed, which fixes when each word is written. The
    // last read keeps the shell alive through the final checks.
    std::string shell = dir.script("steps", "echo one; read a; echo two; read b; echo three; read c");
    Daemon daemon(dir, {"--shell", shell});
    ASSERT_TRUE(daemon.waitReady());
    {
        SessionLink first = daemon.attach();
        Transcript transcript;
        // Types and leaves at once, possibly while the replay is still being sent and just
        // before the next client arrives: the keys must still reach the shell.
        ASSERT_TRUE(receiveUntilText(first, transcript, "one"));
        first.queueInput(asBytes("a\n"));
        // The link closes at the end of this scope, so the keys must be out before then.
        ASSERT_TRUE(first.sendQueued(5000));
    }  // detached: "two" is written while no client is attached
    // Declared outside the lambda because the failure message and the later comparison with the
    // third replay need the last attempt's text.
    Transcript second;
    ASSERT_TRUE(eventually([&] {
        SessionLink link = daemon.attach();
        // Starts afresh for each attempt; replays of several attempts would otherwise pile up in
        // one transcript, and the comparison below would fail.
        second = Transcript();
        receiveUntil(link, second, [](const Transcript& t) { return t.replayEnded; });
        // Only the replay counts. If the word arrives live after the replay's end, this attempt is
        // dropped and the next attach finds it in the history.
        return second.replay.find("two") != std::string::npos;
    })) << second.replay;
    SessionLink link = daemon.attach();
    Transcript third;
    ASSERT_TRUE(receiveUntil(link, third, [](const Transcript& t) { return t.replayEnded; }));
    EXPECT_EQ(third.replay, second.replay) << "a re-attach replays the same history";
    link.queueInput(asBytes("b\n"));
    ASSERT_TRUE(receiveUntilText(link, third, "three"));
    // Joins replay and live output, so a count of 1 shows that a word was neither lost nor sent
    // twice where one passes into the other.
    std::string all = third.all();
    EXPECT_EQ(occurrences(all, "one"), 1u);
    EXPECT_EQ(occurrences(all, "two"), 1u);
    EXPECT_EQ(occurrences(all, "three"), 1u);
    EXPECT_LT(all.find("one"), all.find("two"));
    EXPECT_LT(all.find("two"), all.find("three"));
}

// Regression: a client that typed and left at once lost its keys when a newer client was
// admitted (or a send to it failed) in the same pass, before its input had been read.
TEST(TerminalSession, KeysTypedJustBeforeANewerClientArrivesAreNotLost) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    // Whether the keys are still unread when the next client arrives is a matter of timing, so one
    // round would prove little.
    for (int round = 0; round < 100; ++round) {
        {
            SessionLink typing = daemon.attach();
            Transcript transcript;
            ASSERT_TRUE(receiveUntil(typing, transcript, [](const Transcript& t) { return t.replayEnded; }));
            // The two quotes tell output from echo: in round 7 the terminal echoes key7''typed,
            // and only the shell prints key7typed. The round number keeps replayed output of
            // earlier rounds from matching.
            typing.queueInput(asBytes("echo key" + std::to_string(round) + "''typed\n"));
            ASSERT_TRUE(typing.sendQueued(5000));
        }
        SessionLink next = daemon.attach();  // at once, while the keys may still be unread
        Transcript transcript;
        ASSERT_TRUE(receiveUntilText(next, transcript, "key" + std::to_string(round) + "typed", 3000ms))
            << "round " << round << ": " << transcript.all();
    }
}

TEST(TerminalSession, ANewerClientReplacesTheAttachedOne) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", dir.script("hello", "echo hello; exec sleep 30")});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink older = daemon.attach();
    Transcript olderTranscript;
    ASSERT_TRUE(receiveUntilText(older, olderTranscript, "hello"));
    SessionLink newer = daemon.attach();
    Transcript newerTranscript;
    // The script prints the word once and the older client already has it, so the newer one can
    // only get it from the history.
    ASSERT_TRUE(receiveUntilText(newer, newerTranscript, "hello"));
    // Both links are still in scope here, so the close comes from the daemon's side.
    EXPECT_TRUE(receiveUntil(older, olderTranscript, [](const Transcript& t) { return t.closed; }));
    EXPECT_TRUE(receiveUntil(newer, newerTranscript, [](const Transcript& t) { return t.replayEnded; }));
}

TEST(TerminalSession, InputReachesTheShellAndResizeReachesTheTerminal) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    // The echoed command shows hel''lo, so the plain word proves that the shell ran it.
    link.queueInput(asBytes("echo hel''lo\n"));
    EXPECT_TRUE(receiveUntilText(link, transcript, "hello"));
    // Queued ahead of the command on the same link, so that stty, which prints rows before
    // columns, finds the new size.
    link.queueResize(30, 100);
    link.queueInput(asBytes("stty size\n"));
    EXPECT_TRUE(receiveUntilText(link, transcript, "30 100"));
}

TEST(TerminalSession, TheLaunchSizeFollowsTheNumberRule) {
    struct Case {
        std::vector<std::string> options;
        std::string size;
    };
    // Zero, even as -0, is raised to 1, and a leading plus is accepted. A leading space, trailing
    // letters or 65536, one more than 16 bits hold, give the default of 24 or 80; a 65536 cut to
    // 16 bits would be 0 and show up as 1.
    const Case cases[] = {
        {{}, "24 80"},
        {{"--rows", "0", "--cols", "-0"}, "1 1"},
        {{"--rows", "+40", "--cols", "65536"}, "40 80"},
        {{"--rows", " 30", "--cols", "100x"}, "24 80"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> options{"--shell", dir.script("size", "stty size; exec sleep 30"),
                                         "--env", "PATH=/usr/bin:/bin"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Daemon daemon(dir, options);
        ASSERT_TRUE(daemon.waitReady());
        SessionLink link = daemon.attach();
        Transcript transcript;
        // The terminal turns a newline into \r\n. Including it in the match stops 24 80 from being
        // found in 24 800.
        EXPECT_TRUE(receiveUntilText(link, transcript, c.size + "\r\n")) << transcript.all();
    }
}

// Counts the SIGWINCH signals the shell sees: one per line "WINCH".
TEST(TerminalSession, ResizeToTheSameSizeSignalsOnceAndAChangeOnlyThroughTheDriver) {
    TempDir dir;
    // A shell runs its trap only after the current command ends, so the short sleep keeps answers
    // prompt. READY comes after the trap is set: a client that has seen it can count on the signal
    // being noticed.
    std::string shell = dir.script("winch", "trap 'echo WINCH' WINCH; echo READY; while :; do sleep 0.02; done");
    Daemon daemon(dir, {"--shell", shell, "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    {
        // This client comes and goes first so that its own WINCH lines settle into the history,
        // apart from those counted below.
        SessionLink first = daemon.attach();
        Transcript transcript;
        ASSERT_TRUE(receiveUntilText(first, transcript, "READY"));
        // The trap may still be answering this client's own attach nudge.
        receiveUntil(first, transcript, [](const Transcript&) { return false; }, 400ms);
    }
    SessionLink link = daemon.attach();
    Transcript transcript;
    // Expected is a running total, not a count per step. The first receive waits for that many
    // lines; the second never matches and so listens for another 400 ms, letting a surplus signal
    // show as a larger number. Only live output counts, since the replay holds the first client's
    // lines.
    auto winchesAfterAQuietMoment = [&](std::size_t expected) {
        receiveUntil(link, transcript, [&](const Transcript& t) { return occurrences(t.live, "WINCH") >= expected; });
        receiveUntil(link, transcript, [](const Transcript&) { return false; }, 400ms);
        return occurrences(transcript.live, "WINCH");
    };
    EXPECT_EQ(winchesAfterAQuietMoment(1), 1u) << "the attach nudge";
    // The terminal driver signals only when the size changes, so this signal has to come from the
    // daemon.
    link.queueResize(24, 80);  // the size it has
    EXPECT_EQ(winchesAfterAQuietMoment(2), 2u);
    link.queueResize(30, 100);  // a change: the terminal driver signals, the daemon does not
    EXPECT_EQ(winchesAfterAQuietMoment(3), 3u);
}

TEST(TerminalSession, TheExitStatusReachesTheClientEveryTime) {
    TempDir dir;
    std::string exit3 = dir.script("exit3", "read line; exit 3");
    // The shell kills itself with signal 9, which is reported as 128 + 9 = 137.
    std::string killed = dir.script("killed", "read line; kill -9 $$");
    struct Case {
        std::string shell;
        int runs;
        std::int32_t expected;
    };
    // All 45 runs share one directory and so one socket path; files left by one run would meet the
    // next start.
    for (const Case& c : {Case{exit3, 40, 3}, Case{killed, 5, 137}}) {
        for (int run = 0; run < c.runs; ++run) {
            Daemon daemon(dir, {"--shell", c.shell});
            ASSERT_TRUE(daemon.waitReady());
            Transcript transcript;
            {
                SessionLink link = daemon.attach();
                ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.replayEnded; }));
                link.queueInput(asBytes("\n"));
                ASSERT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.exitStatus.has_value(); }));
                EXPECT_EQ(*transcript.exitStatus, c.expected) << c.shell << " run " << run;
                // The daemon stays while the client is attached.
                EXPECT_TRUE(daemon.process().running());
                EXPECT_TRUE(fileExists(daemon.socketPath()));
            }
            // The daemon outlives the shell while a client is attached, so this wait must come
            // after the scope that closes the link.
            EXPECT_EQ(daemon.process().waitExit(), 0);
            EXPECT_FALSE(fileExists(daemon.socketPath()));
            EXPECT_FALSE(fileExists(daemon.statusPath()));
        }
    }
}

TEST(TerminalSession, AShellEndingWithNoClientEndsTheDaemon) {
    TempDir dir;
    // There is no waitReady here: the shell ends at once, and the daemon may be gone before its
    // files are seen.
    Daemon daemon(dir, {"--shell", dir.script("exit3", "exit 3")});
    // This is the daemon's own status, 0 for an orderly end, not the shell's 3.
    EXPECT_EQ(daemon.process().waitExit(), 0);
    EXPECT_FALSE(fileExists(daemon.socketPath()));
    EXPECT_FALSE(fileExists(daemon.statusPath()));
}

TEST(TerminalSession, TerminateHangsUpTheChildAndEndsTheSession) {
    TempDir dir;
    std::string mark = dir.file("hangup");
    // READY is printed once the trap is in place; a hangup before that would end the shell without
    // leaving the mark.
    std::string shell = dir.script("hup", "trap 'echo > " + mark + "; exit 0' HUP; echo READY; while :; do sleep 0.02; done");
    Daemon daemon(dir, {"--shell", shell, "--env", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon.waitReady());
    SessionLink link = daemon.attach();
    Transcript transcript;
    ASSERT_TRUE(receiveUntilText(link, transcript, "READY"));
    link.queueTerminate();
    link.queueInput(asBytes("never handled\n"));
    EXPECT_TRUE(receiveUntil(link, transcript, [](const Transcript& t) { return t.closed; }));
    // The shell's trap ends with exit 0, yet a session ended on request reports no status to its
    // client.
    EXPECT_FALSE(transcript.exitStatus);
    EXPECT_EQ(daemon.process().waitExit(), 0);
    EXPECT_FALSE(fileExists(daemon.socketPath()));
    EXPECT_FALSE(fileExists(daemon.statusPath()));
    // Polled, because the shell runs its trap only after the current sleep and may finish later
    // than the daemon.
    EXPECT_TRUE(eventually([&] { return fileExists(mark); }));
}

TEST(TerminalSession, TheStatusFileFollowsTheForegroundGroup) {
    TempDir dir;
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/usr/bin:/bin", "--dir", dir.path()});
    ASSERT_TRUE(daemon.waitReady());
    nlohmann::json status = statusOf(daemon);
    // The shell leads its own process group, so its process id is also the group number that fg
    // shows while the shell waits at its prompt.
    pid_t child = status.value("pid", 0);
    EXPECT_EQ(status["daemon"], daemon.process().pid());
    EXPECT_EQ(status["session"], "test-session");
    EXPECT_EQ(status["pipe"], false);
    EXPECT_EQ(status["shell"], "/bin/sh");
    EXPECT_EQ(status["dir"], dir.path());
    EXPECT_TRUE(status["tty"].get<std::string>().starts_with("/dev/"));
    EXPECT_TRUE(eventually([&] { return statusOf(daemon).value("fg", 0) == child; }));

    SessionLink link = daemon.attach();
    link.queueInput(asBytes("sleep 30\n"));
    ASSERT_TRUE(link.sendQueued(5000));
    EXPECT_TRUE(eventually([&] {
        // A missing field reads as 0, which also differs from the shell's id; the test for a
        // positive value keeps that from passing as a new foreground group.
        pid_t fg = statusOf(daemon).value("fg", 0);
        return fg > 0 && fg != child;
    }));
    link.queueInput(asBytes("\x03"));  // ^C: the shell takes the terminal back
    ASSERT_TRUE(link.sendQueued(5000));
    EXPECT_TRUE(eventually([&] { return statusOf(daemon).value("fg", 0) == child; }));
}

// A program that asks its terminal while none is attached is answered by a session started
// with --answer-queries, with what is known for certain (the cursor's position is not); while
// a client is attached, the session answers nothing: that client's terminal does.
TEST(TerminalSession, QueriesWhileDetachedAreAnsweredWithWhatIsKnown) {
    TempDir dir;
    // As cat -v shows it, with ^[ for each escape byte. The raw answers are 7 + 9 + 4 + 10 + 11 +
    // 11 + 5 = 57 bytes, the count dd reads. Mode 2004 is reported as set (1) because the script
    // has just set it, 1049 as reset (2), and the size is the default 24 by 80. The last query,
    // for the cursor, has no answer here.
    const std::string answers = "^[[?1;2c^[[>0;0;0c^[[0n^[[8;24;80t^[[?2004;1$y^[[?1049;2$y^[[?0u";
    // Without -icanon the answers, which hold no newline, would never reach dd; -echo keeps them
    // out of the output. The file is renamed only when complete, so its existence means that it
    // can be read.
    std::string shell = dir.script("asks",
        "stty -icanon -echo\n"
        "printf '\\033[c\\033[>c\\033[5n\\033[18t\\033[?2004h\\033[?2004$p\\033[?1049$p\\033[?u\\033[6n'\n"
        "dd bs=1 count=57 2>/dev/null | cat -v > " + dir.file("answers.tmp") + "\n"
        "mv " + dir.file("answers.tmp") + " " + dir.file("answers") + "\n"
        "read -r line; printf '\\033[c\\033[5nASKED-AGAIN\\n'\n"
        "read -r line; printf 'GOT[%s]\\n' \"$line\" | cat -v; exec sleep 30\n");
    Daemon daemon(dir, {"--shell", shell, "--answer-queries"});
    ASSERT_TRUE(daemon.waitReady());
    ASSERT_TRUE(eventually([&] { return fileExists(dir.file("answers")); })) << readFile(dir.file("answers.tmp"));
    EXPECT_EQ(readFile(dir.file("answers")), answers);

    SessionLink link = daemon.attach();
    Transcript transcript;
    // Releases the first read, so that the script asks again with a client attached.
    link.queueInput(asBytes("\n"));
    ASSERT_TRUE(receiveUntilText(link, transcript, "ASKED-AGAIN"));
    link.queueInput(asBytes("mark\n"));  // behind any answer the session would give
    ASSERT_TRUE(receiveUntilText(link, transcript, "GOT["));
    ASSERT_TRUE(receiveUntilText(link, transcript, "]"));
    // Both queries were written before ASKED-AGAIN, so an answer from the session would be read
    // ahead of the mark, as in GOT[^[[?1;2c^[[0nmark].
    EXPECT_NE(transcript.all().find("GOT[mark]"), std::string::npos) << transcript.all();
}

// Without the option the design's behaviour stays: nothing is answered.
TEST(TerminalSession, QueriesAreNotAnsweredWithoutTheOption) {
    TempDir dir;
    std::string shell = dir.script("asks", "stty -icanon -echo\nprintf '\\033[c\\033[5n\\033[?u'\n"
                                           "touch " + dir.file("asked") + "\n"
                                           "read -r line; printf 'GOT[%s]\\n' \"$line\" | cat -v; exec sleep 30\n");
    Daemon daemon(dir, {"--shell", shell});
    ASSERT_TRUE(daemon.waitReady());
    // The script touches this file after its queries, so they are known to have been made before
    // any client attached.
    ASSERT_TRUE(eventually([&] { return fileExists(dir.file("asked")); }));
    SessionLink link = daemon.attach();
    Transcript transcript;
    link.queueInput(asBytes("mark\n"));
    ASSERT_TRUE(receiveUntilText(link, transcript, "]"));
    // An answer given while detached would still be waiting in the terminal's input and would
    // stand before the mark inside the brackets.
    EXPECT_NE(transcript.all().find("GOT[mark]"), std::string::npos) << transcript.all();
}

}  // namespace
}  // namespace corvel::test
