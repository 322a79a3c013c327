#include "client/remote_target.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(RemoteTarget, AWordWithAHostBeforeAColonNamesAFarSession) {
    struct Case {
        const char* word;
        std::optional<RemoteTarget> target;
    };
    const Case cases[] = {
        {"main", std::nullopt},
        {":main", std::nullopt},  // no host: a local name
        {"box:main", RemoteTarget{"box", "main"}},
        {"me@box:a:b", RemoteTarget{"me@box", "a:b"}},
        {"box:", RemoteTarget{"box", ""}},
        {"[::1]:main", RemoteTarget{"::1", "main"}},
        {"me@[fe80::1%eth0]:x", RemoteTarget{"me@fe80::1%eth0", "x"}},
        {"[::1]", std::nullopt},
        {"[]:x", std::nullopt},
        {"a[b]:c", RemoteTarget{"a[b]", "c"}},
    };
    for (const Case& c : cases) {
        std::optional<RemoteTarget> found = remoteTarget(c.word);
        ASSERT_EQ(found.has_value(), c.target.has_value()) << c.word;
        if (!found) continue;
        EXPECT_EQ(found->host, c.target->host) << c.word;
        EXPECT_EQ(found->name, c.target->name) << c.word;
    }
}

TEST(RemoteTarget, QuotingKeepsEveryByteFromTheFarShell) {
    EXPECT_EQ(shellQuoted("plain"), "'plain'");
    EXPECT_EQ(shellQuoted(""), "''");
    EXPECT_EQ(shellQuoted("it's $(x) `y` \\n"), "'it'\\''s $(x) `y` \\n'");
}

}  // namespace
}  // namespace corvel
