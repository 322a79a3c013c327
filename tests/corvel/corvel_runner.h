#pragma once

// The corvel tool run to its end without a terminal, on a session directory of its own.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace corvel::test {

class CorvelRunner : public testing::Test {
protected:
    struct Result {
        int status;
        std::string output;
        std::string errors;
    };

    static std::string corvelBinary() { return CORVEL_BINARY; }

    std::vector<std::string> environment() const {
        return {"CORVEL_DIR=" + sessions_.path(), "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm",
                "SHELL=/bin/sh", "HOME=" + sessions_.path(), "LANG=C.UTF-8"};
    }

    // Runs `corvel words...` (or `program words...`); `extraEnvironment` wins over the rest.
    Result run(const std::vector<std::string>& words, const std::vector<std::string>& extraEnvironment = {},
               const std::string& program = corvelBinary()) const {
        std::string outputFile = scratch_.file("output");
        std::vector<std::string> arguments{"sh", "-c", "exec \"$0\" \"$@\" > " + outputFile, program};
        arguments.insert(arguments.end(), words.begin(), words.end());
        std::vector<std::string> env = extraEnvironment;
        auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        for (const std::string& entry : environment()) {
            bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return keyOf(e) == keyOf(entry); });
            if (!overridden) env.push_back(entry);
        }
        Process process("/bin/sh", arguments, env);
        std::optional<int> status = process.waitExit(20000ms);
        return {status.value_or(-1), readFile(outputFile), process.errorText()};
    }

    // The names of the files in the session directory.
    std::vector<std::string> sessionFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(sessions_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Sessions a test started are ended whether it passed or not.
    void killAfterwards(const std::vector<std::string>& names) { started_.insert(started_.end(), names.begin(), names.end()); }
    void TearDown() override {
        for (const std::string& name : started_) run({"kill", name});
    }

    TempDir sessions_;
    TempDir scratch_;  // outside the session directory

private:
    std::vector<std::string> started_;
};

}  // namespace corvel::test
