// corvel ls, and what the other commands make of sessions whose daemon is gone.

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "corvel/column_probe.h"
#include "corvel/corvel_runner.h"
#include "system/io.h"
#include "system/session_files.h"

namespace corvel::test {
namespace {

class CorvelLs : public CorvelRunner {
protected:
    // A status file for `name` as a daemon would write it, with `members` added.
    void writeStatus(const std::string& name, const std::string& members) {
        std::ofstream(sessions_.file(name + ".json"))
            << R"({"session":"id-)" << name << R"(","daemon":999999,"pid":0,"fg":0,"tty":"","pipe":false,)"
            << R"("shell":"/bin/sh","dir":"/")" << members << "}";
        std::ofstream(sessions_.file(name + ".sock")) << "";
    }
    // Files as a live daemon's: this process holds their lock until the test ends.
    void pretendLive(const std::string& name, const std::string& members) {
        writeStatus(name, members);
        SessionLock lock = takeSessionLock(sessions_.file(name + ".sock.lock"));
        ASSERT_EQ(lock.outcome, SessionLock::Outcome::taken);
        locks_.emplace_back(lock.fd);
    }
    std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) result.push_back(line);
        return result;
    }

private:
    std::vector<OwnedFd> locks_;
};

TEST_F(CorvelLs, StatesComeFromTheStatusFileAndTheDaemonsLock) {
    Result none = run({"ls"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.errors, "corvel: no sessions in " + sessions_.path() + "\n");
    EXPECT_EQ(nlohmann::json::parse(run({"ls", "--json"}).output), nlohmann::json::array());

    pretendLive("attached", R"(,"attached":true)");
    pretendLive("detached", R"(,"attached":false)");
    pretendLive("exited", R"(,"attached":false,"exit":3)");
    pretendLive("older", "");  // a daemon that does not say whether a client is attached
    writeStatus("stale", R"(,"attached":true)");
    std::ofstream(sessions_.file("nostatus.sock")) << "";  // a socket left without a status file

    nlohmann::json list = nlohmann::json::parse(run({"ls", "--json"}).output);
    std::map<std::string, std::string> states;
    for (const auto& item : list) states[item["name"]] = item["state"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"attached", "attached"}, {"detached", "detached"},
                                                          {"exited", "exited 3"}, {"nostatus", "stale"},
                                                          {"older", "running"}, {"stale", "stale"}}));
    std::string table = run({"ls"}).output;
    for (const auto& [name, state] : states) {
        EXPECT_NE(table.find(state), std::string::npos) << state << " in\n" << table;
    }
}

// Whatever is at a status path is read without trusting it: a FIFO is not waited on, a link
// is not followed (to /dev/zero, which never ends), no more than a status file's size is read.
// A live session whose file does not read is shown so; one without a daemon is stale.
TEST_F(CorvelLs, WhatIsAtAStatusPathIsNeverTrusted) {
    const std::pair<std::string, std::function<void(const std::string&)>> files[] = {
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"zero", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
        {"empty", [](const std::string& path) { std::ofstream(path) << ""; }},
        {"cut", [](const std::string& path) { std::ofstream(path) << R"({"session": "x", "daemon": )"; }},
        {"large", [](const std::string& path) { std::ofstream(path) << std::string(100'000, ' ') << "{}"; }},
        {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
    };
    std::map<std::string, std::string> expected;
    for (const auto& [kind, make] : files) {
        pretendLive("live-" + kind, "");
        writeStatus("gone-" + kind, "");
        for (const std::string& name : {"live-" + kind, "gone-" + kind}) {
            std::filesystem::remove(sessions_.file(name + ".json"));
            make(sessions_.file(name + ".json"));
        }
        expected["live-" + kind] = "unreadable";
        expected["gone-" + kind] = "stale";
    }
    Result listed = run({"ls", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.errors;
    std::map<std::string, std::string> states;
    for (const auto& item : nlohmann::json::parse(listed.output)) states[item["name"]] = item["state"];
    EXPECT_EQ(states, expected);
}

TEST_F(CorvelLs, JsonCarriesEveryField) {
    killAfterwards({"s"});
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(run({"new", "s", "--dir", scratch_.path()}).status, 0);
    pretendLive("gone", R"(,"exit":0,"started":1)");
    nlohmann::json list = nlohmann::json::parse(run({"ls", "--json"}).output);
    ASSERT_EQ(list.size(), 2u) << list;
    const nlohmann::json& exited = list[0];
    EXPECT_EQ(exited["name"], "gone");
    EXPECT_EQ(exited["state"], "exited 0");
    EXPECT_EQ(exited["exit"], 0);
    EXPECT_EQ(exited["started"], 1);
    EXPECT_TRUE(exited["attached"].is_null());

    const nlohmann::json& live = list[1];
    for (const char* key : {"name", "state", "alive", "session", "daemon", "pid", "fg", "fgName", "tty", "pipe",
                            "shell", "dir", "extensions", "attached", "started", "exit", "version", "labels"}) {
        EXPECT_TRUE(live.contains(key)) << key << " missing from " << live;
    }
    EXPECT_EQ(live["name"], "s");
    EXPECT_EQ(live["state"], "detached");
    EXPECT_EQ(live["alive"], true);
    EXPECT_EQ(live["attached"], false);
    EXPECT_TRUE(live["exit"].is_null());
    EXPECT_EQ(live["dir"], scratch_.path());
    EXPECT_EQ(live["pipe"], false);
    EXPECT_GE(live["started"].get<std::int64_t>(), before - 1);
    EXPECT_GT(live["daemon"].get<int>(), 0);
}

// A long name in Cyrillic and CJK, a long directory: every line still fits 80 columns,
// the columns line up by display width, and what was cut shows an ellipsis.
TEST_F(CorvelLs, FitsEightyColumnsAndAlignsWideCharacters) {
    std::string name = "журнал-сборки-日本語のテスト-проекта";  // 62 bytes, 36 columns
    killAfterwards({name});
    std::string directory = scratch_.file("очень-длинный-каталог-с-именем-日本語のディレクトリ-для-проверки");
    std::filesystem::create_directory(directory);
    ASSERT_EQ(run({"new", name, "--dir", directory}).status, 0);
    // A daemon of this version: another one's would add the VERSION column to -l.
    pretendLive("短い", R"(,"attached":true,"version":")" CORVEL_VERSION R"(","started":)" +
                           std::to_string(std::time(nullptr) - 3 * 3600));
    writeStatus("stale-e\xCC\x81", "");  // a combining mark: no column of its own

    for (const std::vector<std::string>& words : {std::vector<std::string>{"ls"}, {"ls", "-l"}}) {
        // Without a terminal, $COLUMNS is the width.
        std::vector<std::string> table = lines(run(words, {"COLUMNS=80"}).output);
        ASSERT_EQ(table.size(), 4u) << testing::PrintToString(table);
        bool longForm = words.size() > 1;
        for (const std::string& line : table) {
            EXPECT_LE(displayWidth(line), 80u) << line;
        }
        for (const char* heading : {"STATE", "AGE", "PROGRAM", "DIR"}) {
            std::size_t column = headingColumn(table[0], heading);
            for (const std::string& line : table) {
                std::string rest = fromColumn(line, column);
                EXPECT_FALSE(rest.empty() || rest[0] == ' ') << heading << " not lined up in\n" << line;
                EXPECT_EQ(fromColumn(line, column - 1).substr(0, 1), " ") << heading << " in\n" << line;
            }
        }
        // Sorted by name, byte by byte: Latin, Cyrillic, CJK.
        EXPECT_TRUE(table[1].starts_with("stale-e\xCC\x81  ")) << table[1];
        EXPECT_TRUE(table[2].starts_with("журнал-")) << table[2];
        EXPECT_TRUE(fromColumn(table[2], headingColumn(table[0], "STATE")).starts_with("detached  ")) << table[2];
        EXPECT_TRUE(fromColumn(table[3], headingColumn(table[0], "AGE")).starts_with("3h ")) << table[3];
        if (longForm) {
            std::string identifier = fromColumn(table[2], headingColumn(table[0], "SESSION"));
            EXPECT_EQ(identifier.find(' '), 8u) << "a short identifier in\n" << table[2];
            std::string terminal = fromColumn(table[2], headingColumn(table[0], "TTY"));
            EXPECT_FALSE(terminal.starts_with("-") || terminal.starts_with("pipe")) << table[2];
        } else {
            EXPECT_NE(table[2].find("…"), std::string::npos) << "nothing was cut: " << table[2];
        }
    }
    // Nor is anything cut for a program that reads the table from a pipe.
    std::string whole = run({"ls"}).output;
    EXPECT_EQ(whole.find("…"), std::string::npos) << whole;
    EXPECT_NE(whole.find(name), std::string::npos) << whole;
}

TEST_F(CorvelLs, KillRemovesAStaleSessionAndAttachAndDumpSayHow) {
    writeStatus("s", "");
    std::ofstream(sessions_.file("s.sock.lock")) << "";  // held by nobody
    const std::string stale =
        "corvel: session s is stale: its daemon is gone but its files remain; remove them with 'corvel kill s'\n";
    for (const char* command : {"attach", "dump"}) {
        Result result = run({command, "s"});
        EXPECT_EQ(result.status, 1) << command;
        EXPECT_EQ(result.errors, stale) << command;
    }
    Result killed = run({"kill", "s"});
    EXPECT_EQ(killed.status, 0) << killed.errors;
    EXPECT_EQ(killed.output, "removed the files of stale session s (its daemon was gone)\n");
    EXPECT_EQ(sessionFiles(), std::vector<std::string>{});
    Result again = run({"attach", "s"});
    EXPECT_EQ(again.errors, "corvel: no session named s\n");

    // Without the lock nothing is removed, and the reason is said.
    writeStatus("t", "");
    std::filesystem::create_directory(sessions_.file("t.sock.lock"));
    std::vector<std::string> before = sessionFiles();
    Result refused = run({"kill", "t"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors, "corvel: nothing of session t was removed: cannot lock " +
                                  sessions_.file("t.sock.lock") + ": Is a directory\n");
    Result pruned = run({"ls", "--prune"});
    EXPECT_EQ(pruned.status, 1);
    EXPECT_EQ(pruned.errors, "corvel: t was not removed: cannot lock " + sessions_.file("t.sock.lock") +
                                 ": Is a directory\n");
    EXPECT_EQ(sessionFiles(), before);
}

// A cleaner of temporary files removes a live session's socket, lock and status file: the
// session is listed again, and a new session of the name is refused instead of started beside it.
TEST_F(CorvelLs, ALiveSessionWhoseFilesWereRemovedIsFoundAgain) {
    killAfterwards({"s"});
    Result started = run({"new", "s", "--", "sh", "-c", "sleep 60"});
    ASSERT_EQ(started.status, 0) << started.errors;
    for (const char* file : {"s.sock", "s.sock.lock", "s.json"}) ASSERT_EQ(::unlink(sessions_.file(file).c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        nlohmann::json list = nlohmann::json::parse(run({"ls", "--json"}).output, nullptr, false);
        return list.is_array() && list.size() == 1 && list[0]["name"] == "s" && list[0]["state"] == "detached";
    }));
    Result again = run({"new", "s", "--", "sh", "-c", "sleep 60"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.errors, "corvel: session s already exists\n");
}

}  // namespace
}  // namespace corvel::test
