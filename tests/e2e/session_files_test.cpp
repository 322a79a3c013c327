// The daemon's own files: where a relative socket path puts them, how a session whose files
// were removed stays findable, that a daemon removes only files it made, and that the status
// file is never left torn, never blocks the daemon and is private.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "platform/platform.h"
#include "protocol/session_paths.h"
#include "protocol/status_codec.h"
#include "system/session_files.h"

namespace corvel::test {
namespace {

// The identities of the files at `paths`, in order (nothing for a missing one).
std::vector<std::optional<FileIdentity>> identitiesAt(const std::vector<std::string>& paths) {
    std::vector<std::optional<FileIdentity>> identities;
    for (const std::string& path : paths) identities.push_back(identityAt(path.c_str()));
    return identities;
}

std::vector<std::string> sessionFilesOf(const std::string& socketPath) {
    return {socketPath, statusPathFor(socketPath), lockPathFor(socketPath)};
}

bool receiveReplay(SessionLink& link) {
    Transcript transcript;
    return receiveUntil(link, transcript, [](const Transcript& t) { return t.replayEnded; });
}

// How often the process was scheduled over 2.5 s of quiet, after half a second for what it
// was doing to settle.
long wakesWhileIdle(pid_t pid) {
    std::this_thread::sleep_for(500ms);
    long before = timesScheduledOf(pid).value_or(0);
    std::this_thread::sleep_for(2500ms);
    return timesScheduledOf(pid).value_or(0) - before;
}

TEST(DaemonFiles, ARelativeSocketIsMadeInTheDirectoryAndASecondStartFromElsewhereFindsIt) {
    TempDir dir;
    std::string work = dir.file("work");
    for (const std::string& path : {work, dir.file("a"), dir.file("b")}) ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    auto start = [&](const std::string& id, const std::string& from) {
        // Behind pipes, which no look at a foreground group rewrites the status file for.
        std::vector<std::string> arguments{daemonBinary(), "--id", id,     "--socket", "s.sock",
                                           "--dir",        work, "--pipe", "--exec",   "/bin/cat"};
        return std::make_unique<Process>(daemonBinary(), arguments, shellEnvironment(), StartOptions{.directory = from});
    };
    std::unique_ptr<Process> first = start("first", dir.file("a"));
    std::vector<std::string> files = sessionFilesOf(work + "/s.sock");
    ASSERT_TRUE(eventually([&] { return fileExists(files[0]) && fileExists(files[1]) && fileExists(files[2]); }))
        << first->errorText();
    EXPECT_FALSE(fileExists(dir.file("a/s.sock")));
    std::vector<std::optional<FileIdentity>> made = identitiesAt(files);
    std::string status = readFile(files[1]);

    std::unique_ptr<Process> second = start("second", dir.file("b"));
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_EQ(second->errorText(), "");
    EXPECT_EQ(identitiesAt(files), made);
    EXPECT_EQ(readFile(files[1]), status);
    EXPECT_FALSE(fileExists(dir.file("b/s.sock")));
    EXPECT_FALSE(fileExists(dir.file("b/s.sock.lock")));
    EXPECT_TRUE(first->running());
}

// A cleaner of temporary files removes the lock, the socket and the status file: the daemon
// makes them again by itself, whether it restores its socket on request or not, and then
// sleeps again; a new start for the name finds the session alive.
TEST(DaemonFiles, ARemovedSessionComesBackFindableAndSleepsAgain) {
    for (bool onRequest : {false, true}) {
        SCOPED_TRACE(onRequest ? "--restore-on-request" : "watching");
        TempDir dir;
        std::vector<std::string> options{"--shell", "/bin/sh", "--env", "PATH=/bin:/usr/bin", "--side-socket"};
        if (onRequest) options.emplace_back("--restore-on-request");
        Daemon daemon(dir, options);
        ASSERT_TRUE(daemon.waitReady());
        pid_t pid = daemon.process().pid();
        std::vector<std::string> files = sessionFilesOf(daemon.socketPath());
        std::this_thread::sleep_for(500ms);  // the prompt and the look at the foreground group
        for (const std::string& path : files) ASSERT_EQ(::unlink(path.c_str()), 0) << path;

        EXPECT_TRUE(eventually([&] { return sessionLockHolder(files[2]) == pid && fileExists(files[0]) && fileExists(files[1]); }, 3000ms))
            << daemon.process().errorText();
        EXPECT_TRUE(sessionServed(daemon.socketPath(), daemon.statusPath()));
        if (timesScheduledOf(pid)) {
            EXPECT_EQ(wakesWhileIdle(pid), 0);
        }
        std::vector<std::string> again{daemonBinary(), "--id", "again", "--socket", daemon.socketPath(), "--shell", "/bin/sh"};
        Process second(daemonBinary(), again, shellEnvironment());
        EXPECT_EQ(second.waitExit(), 0);
        EXPECT_EQ(readStatusFile(daemon.statusPath()).value("daemon", 0), pid);
        SessionLink link = daemon.attachOnceListening();
        EXPECT_TRUE(receiveReplay(link));
    }
}

// A daemon that neither watches its files (past its share of watches) nor looks on a timer
// is still found once its socket and lock files are both gone (a cleaner of old files took
// them): its status file names it, no other start takes its name, and it makes both again
// when asked.
TEST(DaemonFiles, ASessionWithoutItsSocketAndLockIsFoundThroughItsStatusFile) {
    TempDir dir;
    std::size_t others = platform::socketWatchBudget();
    for (std::size_t i = 0; i < others; ++i) std::ofstream(dir.file("other" + std::to_string(i) + ".sock")) << "";
    Daemon daemon(dir, {"--shell", "/bin/sh", "--env", "PATH=/bin:/usr/bin", "--restore-on-request"});
    ASSERT_TRUE(daemon.waitReady());
    SessionPaths paths = sessionPathsOf(daemon.socketPath());
    ASSERT_EQ(::unlink(paths.socket.c_str()), 0);
    ASSERT_EQ(::unlink(paths.lock.c_str()), 0);
    pid_t pid = daemon.process().pid();
    EXPECT_EQ(sessionDaemon(paths), pid);
    EXPECT_TRUE(sessionServed(paths.socket, paths.status));
    // A start for the name finds it served and leaves it to its daemon.
    std::vector<std::string> again{daemonBinary(), "--id", "again", "--socket", paths.socket, "--shell", "/bin/sh"};
    Process second(daemonBinary(), again, shellEnvironment());
    EXPECT_EQ(second.waitExit(), 0);
    EXPECT_EQ(readStatusFile(paths.status).value("daemon", 0), pid);
    EXPECT_FALSE(fileExists(paths.lock));

    LinkError error = LinkError::none;
    std::optional<SessionLink> link = SessionLink::connectRestoring(paths.socket, paths, &error);
    ASSERT_TRUE(link) << describe(error);
    EXPECT_TRUE(receiveReplay(*link));
    EXPECT_EQ(sessionLockHolder(paths.lock), pid);
}

// The files of a session are removed while its daemon cannot run, and a second daemon takes
// the name: the first, when it ends (by SIGTERM, or when its program ends), leaves the
// second's files where they are.
TEST(DaemonFiles, ADaemonWhoseNameWasTakenLeavesTheNewFilesWhenItEnds) {
    for (bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "its program ends");
        TempDir dir;
        std::string go = dir.file("go");
        std::string program = dir.script("wait-for-go", "while [ ! -e " + go + " ]; do sleep 0.1; done");
        Daemon first(dir, {"--shell", program, "--restore-on-request"});
        ASSERT_TRUE(first.waitReady());
        pid_t firstPid = first.process().pid();
        std::vector<std::string> files = sessionFilesOf(first.socketPath());
        ASSERT_EQ(::kill(firstPid, SIGSTOP), 0);
        for (const std::string& path : files) ASSERT_EQ(::unlink(path.c_str()), 0) << path;
        Daemon second(dir, {"--shell", "/bin/sh"});
        EXPECT_TRUE(second.waitReady());
        EXPECT_TRUE(eventually([&] { return sessionLockHolder(files[2]) == second.process().pid(); }));
        // The second daemon rewrites its status file as it pleases; its socket and lock stay.
        std::vector<std::string> kept{files[0], files[2]};
        std::vector<std::optional<FileIdentity>> made = identitiesAt(kept);
        ASSERT_EQ(::kill(firstPid, SIGCONT), 0);

        if (bySignal) {
            ASSERT_EQ(::kill(firstPid, SIGTERM), 0);
        } else {
            std::ofstream(go) << "";
        }
        EXPECT_EQ(first.process().waitExit(), 0);
        EXPECT_EQ(identitiesAt(kept), made);
        EXPECT_EQ(readStatusFile(files[1]).value("daemon", 0), second.process().pid());
        EXPECT_EQ(sessionLockHolder(files[2]), second.process().pid());
        SessionLink link = second.attach();
        EXPECT_TRUE(receiveReplay(link));
    }
}

// A daemon started with its file-size limit at 512 bytes cannot write a status file that
// names a long title: as on a full disk, the write fails. The file keeps the previous
// content, whole, and becomes current once writing works again.
TEST(DaemonFiles, AStatusFileThatCannotBeWrittenKeepsItsPreviousContentUntilItCan) {
    TempDir dir;
    std::string socket = dir.file("s.sock");
    std::vector<std::string> arguments{"sh", "-c", "ulimit -S -f 1 && exec \"$0\" \"$@\"", daemonBinary(), "--id", "x",
                                       "--socket", socket, "--shell", "/bin/sh", "--env", "PATH=/bin:/usr/bin"};
    // A write past the limit then fails with EFBIG instead of ending the daemon.
    Process daemon("/bin/sh", arguments, shellEnvironment(), {.ignoredSignals = {SIGXFSZ}});
    std::string status = statusPathFor(socket);
    ASSERT_TRUE(eventually([&] { return fileExists(socket) && fileExists(status); })) << daemon.errorText();
    std::optional<SessionLink> link = SessionLink::connect(socket, nullptr);
    ASSERT_TRUE(link);
    ASSERT_TRUE(receiveReplay(*link));
    ASSERT_TRUE(eventually([&] { return readStatusFile(status).value("attached", false); }));

    std::string title(600, 't');
    auto setTitle = [&] {
        link->queueInput(asBytes("printf '\\033]2;%s\\007' " + title + "\n"));
        Transcript transcript;
        receiveUntilText(*link, transcript, title);  // sends the line, too
    };
    setTitle();
    ASSERT_TRUE(eventually([&] { return daemon.errorText().find(status) != std::string::npos; })) << daemon.errorText();
    std::optional<StatusFields> kept = decodeStatus(readFile(status));
    ASSERT_TRUE(kept) << readFile(status);
    EXPECT_TRUE(kept->attached);
    EXPECT_FALSE(kept->title);
    EXPECT_FALSE(fileExists(statusTemporaryPathFor(socket)));

    // Writing works again: without prlimit (not on every system) a new title makes the
    // daemon write; with it, the retry alone does.
    bool raised = ::access("/usr/bin/prlimit", X_OK) == 0 &&
                  std::system(("/usr/bin/prlimit --pid " + std::to_string(daemon.pid()) + " --fsize=unlimited").c_str()) == 0;
    if (!raised) {
        title = "short";
        setTitle();
    }
    EXPECT_TRUE(eventually([&] { return readStatusFile(status).value("title", "") == title; }, 10000ms))
        << readFile(status);
}

// Whatever is at the status path is replaced, never opened: a FIFO there, before the start
// or planted later, does not stop the daemon. The file it makes is private.
TEST(DaemonFiles, TheStatusFileIsAPrivateFileWhateverWasAtItsPath) {
    TempDir dir;
    std::string status = dir.file("s.json");
    ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
    mode_t mask = ::umask(022);
    Daemon daemon(dir, {"--shell", "/bin/sh"});
    ::umask(mask);
    auto privateFile = [&] {
        struct stat info {};
        return ::lstat(status.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a FIFO before the start" : "a FIFO planted later");
        ASSERT_TRUE(eventually([&] { return fileExists(daemon.socketPath()); })) << daemon.process().errorText();
        {
            SessionLink link = daemon.attachOnceListening();
            EXPECT_TRUE(receiveReplay(link));
            ASSERT_TRUE(eventually(privateFile));
            EXPECT_TRUE(eventually([&] { return readStatusFile(status).value("attached", false); }));
        }
        ASSERT_TRUE(eventually([&] { return !readStatusFile(status).value("attached", true); }));
        ASSERT_EQ(::unlink(status.c_str()), 0);
        ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
    }
}

}  // namespace
}  // namespace corvel::test
