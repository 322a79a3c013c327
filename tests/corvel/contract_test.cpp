// What programs build on: --json results and errors with their codes, exit statuses, and
// labels that tell an application's sessions from the user's.

#include <fstream>
#include <nlohmann/json.hpp>

#include "corvel/corvel_runner.h"

namespace corvel::test {
namespace {

class Contract : public CorvelRunner {
protected:
    // The report of new, open, kill, detach or wait: one line, one object.
    nlohmann::json reportOf(const Result& result) {
        EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << "one line: " << result.output;
        return jsonOf(result);
    }
    nlohmann::json jsonOf(const Result& result) {
        nlohmann::json parsed = nlohmann::json::parse(result.output, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << result.output;
        return parsed;
    }
};

TEST_F(Contract, EveryReportedCommandPrintsOneResultOrOneError) {
    killAfterwards({"job"});
    nlohmann::json started = reportOf(run({"new", "job", "--json", "--pipe", "--", "/bin/cat"}));
    EXPECT_EQ(started["name"], "job");
    EXPECT_EQ(started["action"], "started");
    EXPECT_GT(started["daemon"].get<int>(), 0);
    EXPECT_EQ(started["socket"], sessions_.file("job.sock"));
    EXPECT_FALSE(started["session"].get<std::string>().empty());
    EXPECT_EQ(started["session"], readStatusFile(sessions_.file("job.json")).value("session", ""));

    struct Case {
        std::vector<std::string> words;
        int status;
        std::string code;
    };
    const Case failures[] = {
        {{"new", "job", "--json", "--pipe", "--", "/bin/cat"}, 1, "exists"},
        {{"new", "other", "--json", "--pipe", "--", "/no/such/program"}, 1, "start-failed"},
        {{"new", "bad/name", "--json"}, 1, "invalid-name"},
        {{"new", std::string(120, 'n'), "--json"}, 1, "invalid-name"},
        {{"new", "x", "--label", "no key", "--json"}, 2, "usage"},
        {{"kill", "--json"}, 2, "usage"},
        {{"kill", "missing", "--json"}, 1, "no-session"},
        {{"detach", "job", "--json"}, 1, "not-attached"},
        {{"wait", "job", "--timeout", "0.2", "--json"}, 124, "timeout"},
        {{"wait", "missing", "--json"}, 125, "no-session"},
    };
    for (const Case& c : failures) {
        Result result = run(c.words);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.words);
        nlohmann::json error = reportOf(result)["error"];
        EXPECT_EQ(error["code"], c.code) << testing::PrintToString(c.words) << " " << result.output;
        EXPECT_FALSE(error["message"].get<std::string>().empty()) << testing::PrintToString(c.words);
        // People still read why on standard error (a timeout, like timeout(1)'s, is said by its status).
        if (c.code != "timeout") {
            EXPECT_FALSE(result.errors.empty()) << testing::PrintToString(c.words);
        }
    }

    // The program's exit status stands for wait, with the result beside it.
    ASSERT_EQ(run({"send", "job", "--enter", "hello"}).status, 0);
    Result killed = run({"kill", "job", "--json"});
    EXPECT_EQ(killed.status, 0);
    EXPECT_EQ(reportOf(killed), nlohmann::json({{"name", "job"}, {"action", "killed"}}));

    killAfterwards({"ends"});
    ASSERT_EQ(run({"new", "ends", "--pipe", "--", "/bin/sh", "-c", "exit 7"}).status, 0);
    Result waited = run({"wait", "ends", "--json"});
    EXPECT_EQ(waited.status, 7);
    EXPECT_EQ(reportOf(waited), nlohmann::json({{"name", "ends"}, {"exitStatus", 7}}));
    // ls and events keep their own JSON, and a word after -- is text, not the flag.
    EXPECT_TRUE(jsonOf(run({"ls", "--json"})).is_array());
}

TEST_F(Contract, LabelsAreKeptListedAndFilteredOn) {
    killAfterwards({"app1", "app2", "mine"});
    ASSERT_EQ(run({"new", "app1", "--label", "app=term", "--label", "tab=1", "--pipe", "--", "/bin/cat"}).status, 0);
    ASSERT_EQ(run({"new", "app2", "--label", "app=term", "--label", "tab=2", "--pipe", "--", "/bin/cat"}).status, 0);
    ASSERT_EQ(run({"new", "mine", "--pipe", "--", "/bin/cat"}).status, 0);

    auto namesFor = [&](std::vector<std::string> filter) {
        std::vector<std::string> words{"ls", "--json"};
        words.insert(words.end(), filter.begin(), filter.end());
        std::vector<std::string> names;
        for (const nlohmann::json& item : jsonOf(run(words))) names.push_back(item["name"]);
        return names;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(namesFor({}), (Names{"app1", "app2", "mine"}));
    EXPECT_EQ(namesFor({"--label", "app=term"}), (Names{"app1", "app2"}));
    EXPECT_EQ(namesFor({"--label", "app=term", "--label", "tab=2"}), (Names{"app2"}));
    EXPECT_EQ(namesFor({"--label", "tab"}), (Names{"app1", "app2"}));
    EXPECT_EQ(namesFor({"--label", "app=other"}), Names{});

    nlohmann::json list = jsonOf(run({"ls", "--json"}));
    EXPECT_EQ(list[0]["labels"], nlohmann::json({{"app", "term"}, {"tab", "1"}}));
    EXPECT_EQ(list[2]["labels"], nlohmann::json::object());
    EXPECT_EQ(list[0]["version"], CORVEL_VERSION);
    Result table = run({"ls", "-l", "--label", "tab=1"});
    EXPECT_NE(table.output.find("app1"), std::string::npos) << table.output;
    EXPECT_EQ(table.output.find("app2"), std::string::npos) << table.output;
    // Daemons of this version need no column; one of another version (here: too old to say)
    // brings it, with every daemon's version.
    EXPECT_EQ(table.output.find("VERSION"), std::string::npos) << table.output;
    std::string text = readFile(sessions_.file("mine.json"));
    std::size_t version = text.find(",\"version\":\"" CORVEL_VERSION "\"");
    ASSERT_NE(version, std::string::npos) << text;
    text.erase(version, std::string(",\"version\":\"" CORVEL_VERSION "\"").size());
    std::ofstream(sessions_.file("mine.json")) << text;  // as a daemon of an older corvel writes it
    Result mixed = run({"ls", "-l"});
    EXPECT_NE(mixed.output.find("VERSION"), std::string::npos) << mixed.output;
    EXPECT_NE(mixed.output.find(CORVEL_VERSION), std::string::npos) << mixed.output;
}

}  // namespace
}  // namespace corvel::test
