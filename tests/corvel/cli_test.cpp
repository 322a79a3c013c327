// The corvel tool end to end: the test plays the user's terminal through a pseudo-terminal
// of its own, types into it and reads what the client prints.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "util/io.h"

namespace corvel::test {
namespace {

std::string corvelBinary() { return CORVEL_BINARY; }

// The user's terminal: the test holds the master side; the client runs on the slave.
class Terminal {
public:
    Terminal() {
        master_.reset(::posix_openpt(O_RDWR | O_NOCTTY));
        ::grantpt(master_.get());
        ::unlockpt(master_.get());
        slave_ = ::ptsname(master_.get());
        setNonBlocking(master_.get(), true);
        // Held open so that the terminal's settings can be read after the client ends.
        observer_.reset(::open(slave_.c_str(), O_RDWR | O_NOCTTY));
        resize(24, 80);
    }
    const std::string& slave() const { return slave_; }
    void type(const std::string& keys) { writeAll(master_.get(), asBytes(keys)); }
    void resize(std::uint16_t rows, std::uint16_t columns) {
        winsize size{};
        size.ws_row = rows;
        size.ws_col = columns;
        ::ioctl(master_.get(), TIOCSWINSZ, &size);
    }
    bool raw() {
        termios settings{};
        ::tcgetattr(observer_.get(), &settings);
        return !(settings.c_lflag & ICANON) && !(settings.c_lflag & ECHO);
    }
    // Reads until `text` has appeared in what the screen received.
    bool waitFor(const std::string& text, Milliseconds timeout = 10000ms) {
        return eventually([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(master_.get(), buffer, sizeof buffer)) > 0) screen_.append(buffer, static_cast<std::size_t>(n));
            return screen_.find(text) != std::string::npos;
        }, timeout);
    }
    const std::string& screen() const { return screen_; }
    void clearScreen() { screen_.clear(); }

private:
    OwnedFd master_, observer_;
    std::string slave_;
    std::string screen_;
};

class Corvel : public testing::Test {
protected:
    std::vector<std::string> environment() const {
        return {"CORVEL_DIR=" + sessions_.path(), "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm",
                "SHELL=/bin/sh", "HOME=" + sessions_.path(), "SECRET_TOKEN=do-not-forward"};
    }
    std::vector<std::string> command(std::vector<std::string> words) const {
        words.insert(words.begin(), corvelBinary());
        return words;
    }
    // Runs a corvel command without a terminal to its end.
    struct Result {
        int status;
        std::string errors;
    };
    Result run(std::vector<std::string> words, std::vector<std::string> extraEnvironment = {}) {
        std::vector<std::string> env = extraEnvironment;  // the first of a name wins
        std::vector<std::string> base = environment();
        env.insert(env.end(), base.begin(), base.end());
        Process process(corvelBinary(), command(std::move(words)), env);
        std::optional<int> status = process.waitExit(20000ms);
        return {status.value_or(-1), process.errorText()};
    }
    std::string runOutput(const std::string& arguments) {
        std::string file = sessions_.file("output.txt");
        std::string line = corvelBinary() + " " + arguments + " > " + file;
        std::vector<std::string> env = environment();
        Process shell("/bin/sh", {"sh", "-c", line}, env);
        shell.waitExit(20000ms);
        return readFile(file);
    }
    // Starts a client on the terminal and waits until it has the terminal in raw mode.
    std::unique_ptr<Process> onTerminal(Terminal& terminal, std::vector<std::string> words) {
        auto client = std::make_unique<Process>(corvelBinary(), command(std::move(words)), environment(),
                                                terminal.slave());
        EXPECT_TRUE(eventually([&] { return terminal.raw(); })) << "the client never took the terminal";
        return client;
    }
    // The files a daemon killed with SIGKILL leaves behind.
    void leaveFilesOfADeadDaemon(const std::string& name) {
        std::ofstream(sessions_.file(name + ".json"))
            << R"({"session":"x","daemon":999999,"pid":1,"fg":0,"tty":"","pipe":false,"shell":"/bin/sh","dir":"/"})";
        std::ofstream(sessions_.file(name + ".sock")) << "";
    }
    void TearDown() override { run({"kill", "s"}); }

    TempDir sessions_;
};

TEST_F(Corvel, AttachRelaysKeysInRawModeAndDetachesWithTheKey) {
    ASSERT_EQ(run({"new", "s", "--shell", "/bin/sh"}).status, 0);
    Terminal terminal;
    auto client = onTerminal(terminal, {"attach", "s"});
    terminal.type("echo hel''lo\n");
    ASSERT_TRUE(terminal.waitFor("hello")) << terminal.screen();
    EXPECT_TRUE(terminal.raw());
    terminal.type("\x1c");  // Ctrl-\ detaches
    EXPECT_EQ(client->waitExit(), 0);
    EXPECT_TRUE(terminal.waitFor("[detached from s]")) << terminal.screen();
    EXPECT_FALSE(terminal.raw()) << "the terminal was left raw";

    // The session goes on; attaching again replays its history.
    terminal.clearScreen();
    auto again = onTerminal(terminal, {"attach", "s", "-e", "^a"});
    EXPECT_TRUE(terminal.waitFor("hello")) << terminal.screen();
    terminal.type("\x01");
    EXPECT_EQ(again->waitExit(), 0);
}

TEST_F(Corvel, AClientTakenOverSaysSoAndLeavesTheTerminalAsItWas) {
    ASSERT_EQ(run({"new", "s", "--shell", "/bin/sh"}).status, 0);
    Terminal terminal;
    auto client = onTerminal(terminal, {"attach", "s"});
    ASSERT_EQ(run({"dump", "s"}).status, 0);  // another client attaches, reads, leaves
    EXPECT_EQ(client->waitExit(), 0);
    EXPECT_TRUE(terminal.waitFor("[s was attached from elsewhere]")) << terminal.screen();
    EXPECT_FALSE(terminal.raw());
}

TEST_F(Corvel, AWindowSizeChangeReachesTheShell) {
    ASSERT_EQ(run({"new", "s", "--shell", "/bin/sh"}).status, 0);
    Terminal terminal;
    auto client = onTerminal(terminal, {"attach", "s"});
    terminal.type("stty size\n");
    ASSERT_TRUE(terminal.waitFor("24 80")) << terminal.screen();
    terminal.resize(40, 120);
    EXPECT_TRUE(eventually([&] {
        terminal.type("stty size\n");
        return terminal.waitFor("40 120", 500ms);
    })) << terminal.screen();
}

TEST_F(Corvel, TheShellsExitStatusBecomesTheClients) {
    std::string shell = sessions_.script("exit3", "read line; exit 3");
    ASSERT_EQ(run({"new", "s", "--shell", shell}).status, 0);
    Terminal terminal;
    auto client = onTerminal(terminal, {"attach", "s"});
    terminal.type("\n");
    EXPECT_EQ(client->waitExit(), 3);
    EXPECT_FALSE(terminal.raw());
}

TEST_F(Corvel, OpenCreatesThenReattaches) {
    leaveFilesOfADeadDaemon("s");  // not to be taken for the new session's
    Terminal terminal;
    auto first = onTerminal(terminal, {"open", "s", "--shell", "/bin/sh"});
    terminal.type("echo mark''1\n");
    ASSERT_TRUE(terminal.waitFor("mark1")) << terminal.screen();
    terminal.type("\x1c");
    ASSERT_EQ(first->waitExit(), 0);
    terminal.clearScreen();
    auto second = onTerminal(terminal, {"open", "s"});
    EXPECT_TRUE(terminal.waitFor("mark1")) << terminal.screen();
    terminal.type("\x1c");
    EXPECT_EQ(second->waitExit(), 0);
}

TEST_F(Corvel, NewForwardsOnlyTheSafeEnvironment) {
    ASSERT_EQ(run({"new", "s", "--shell", "/bin/sh", "--env", "EXTRA=1"}).status, 0);
    Terminal terminal;
    auto client = onTerminal(terminal, {"attach", "s"});
    terminal.type("env | sort; echo DO''NE\n");
    ASSERT_TRUE(terminal.waitFor("DONE")) << terminal.screen();
    EXPECT_NE(terminal.screen().find("EXTRA=1"), std::string::npos);
    EXPECT_NE(terminal.screen().find("TERM=xterm"), std::string::npos);
    EXPECT_EQ(terminal.screen().find("SECRET_TOKEN"), std::string::npos);
    terminal.type("\x1c");
}

TEST_F(Corvel, LsListsLiveAndStaleSessionsAndPrunes) {
    ASSERT_EQ(run({"new", "s", "--shell", "/bin/sh"}).status, 0);
    std::ofstream(sessions_.file("old.json")) << R"({"session":"x","daemon":999999,"pid":1,"fg":0,"tty":"","pipe":false,"shell":"/bin/sh","dir":"/"})";
    std::ofstream(sessions_.file("old.sock")) << "";
    std::string table = runOutput("ls");
    EXPECT_NE(table.find("s "), std::string::npos) << table;
    EXPECT_NE(table.find("alive"), std::string::npos) << table;
    EXPECT_NE(table.find("stale"), std::string::npos) << table;

    nlohmann::json list = nlohmann::json::parse(runOutput("ls --json"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "old");
    EXPECT_EQ(list[0]["alive"], false);
    EXPECT_EQ(list[1]["name"], "s");
    EXPECT_EQ(list[1]["alive"], true);
    EXPECT_GT(list[1]["pid"].get<int>(), 0);

    EXPECT_NE(runOutput("ls --prune").find("removed old"), std::string::npos);
    EXPECT_FALSE(fileExists(sessions_.file("old.json")));
    EXPECT_TRUE(fileExists(sessions_.file("s.json")));
}

TEST_F(Corvel, KillEndsASessionAndDumpPrintsItsHistory) {
    std::string shell = sessions_.script("greet", "echo greetings; exec sleep 30");
    ASSERT_EQ(run({"new", "s", "--shell", shell}).status, 0);
    EXPECT_TRUE(eventually([&] { return runOutput("dump s").find("greetings") != std::string::npos; }));
    EXPECT_EQ(run({"kill", "s"}).status, 0);
    EXPECT_TRUE(eventually([&] { return !fileExists(sessions_.file("s.sock")); }));
    Result missing = run({"kill", "s"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.errors, "corvel: no session named s\n");
}

TEST_F(Corvel, NewReportsTheDaemonsStartUpError) {
    for (bool deadDaemonFirst : {false, true}) {
        if (deadDaemonFirst) leaveFilesOfADeadDaemon("p");
        Result result = run({"new", "p", "--pipe", "--", "/nonexistent/program"});
        EXPECT_EQ(result.status, 1) << "after a dead daemon: " << deadDaemonFirst;
        EXPECT_NE(result.errors.find("не удалось запустить /nonexistent/program"), std::string::npos) << result.errors;
    }
    Result tooLong = run({"new", std::string(120, 'n')});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.errors.find("too long"), std::string::npos);
    Result programWithoutPipe = run({"new", "q", "--", "/bin/echo", "hi"});
    EXPECT_EQ(programWithoutPipe.status, 1);
    EXPECT_NE(programWithoutPipe.errors.find("only with --pipe"), std::string::npos) << programWithoutPipe.errors;
}

TEST_F(Corvel, AnUnsafeSessionDirectoryIsRefused) {
    TempDir shared;
    ::chmod(shared.path().c_str(), 0777);
    Result open = run({"ls"}, {"CORVEL_DIR=" + shared.path()});
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.errors.find("writable by others"), std::string::npos) << open.errors;
    TempDir owned;
    std::string link = shared.file("link");
    ASSERT_EQ(::symlink(owned.path().c_str(), link.c_str()), 0);
    Result linked = run({"ls"}, {"CORVEL_DIR=" + link});
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.errors.find("symbolic link"), std::string::npos) << linked.errors;
    if (::geteuid() == 0) {
        ::chmod(shared.path().c_str(), 0700);
        ASSERT_EQ(::chown(shared.path().c_str(), 65534, 65534), 0);
        Result foreign = run({"ls"}, {"CORVEL_DIR=" + shared.path()});
        EXPECT_EQ(foreign.status, 1);
        EXPECT_NE(foreign.errors.find("belongs to another user"), std::string::npos) << foreign.errors;
    }
}

// As a person would: corvel inside a real terminal emulator, driven by keys.
TEST_F(Corvel, WorksInsideTmux) {
    if (::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    std::string socket = sessions_.file("tmux.sock");
    std::string tmux = "tmux -S " + socket + " ";
    std::string env = "env CORVEL_DIR=" + sessions_.path() + " SHELL=/bin/sh ";
    auto sh = [](const std::string& line) { return ::system(line.c_str()); };
    std::string shell = sessions_.script("greeting", "echo READY; exec /bin/sh");
    ASSERT_EQ(sh(tmux + "new-session -d -x 100 -y 30 '" + env + corvelBinary() + " open t --shell " + shell + "'"), 0);
    sh(tmux + "set-option -g remain-on-exit on");  // keep the pane to read after the detach
    auto pane = [&] {
        std::string file = sessions_.file("pane.txt");
        sh(tmux + "capture-pane -p > " + file);
        return readFile(file);
    };
    // The session's own output shows that the client is attached and the terminal raw.
    ASSERT_TRUE(eventually([&] { return pane().find("READY") != std::string::npos; })) << pane();
    sh(tmux + "send-keys 'echo in-tm\"\"ux' Enter");
    EXPECT_TRUE(eventually([&] { return pane().find("in-tmux") != std::string::npos; })) << pane();
    sh(tmux + "send-keys C-\\\\");
    EXPECT_TRUE(eventually([&] { return pane().find("[detached from t]") != std::string::npos; })) << pane();
    sh(tmux + "kill-server 2>/dev/null");
    run({"kill", "t"});
}

}  // namespace
}  // namespace corvel::test
