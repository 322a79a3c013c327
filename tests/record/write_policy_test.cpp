// When a persisted record is written, on a clock the test moves by hand.

#include "record/write_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvel {
namespace {

using namespace std::chrono_literals;
using Clock = WritePolicy::Clock;

constexpr Clock::time_point at(Clock::duration since) {
    return Clock::time_point{} + 1h + since;
}

TEST(WritePolicy, NothingIsDueUntilTheHistoryMoves) {
    WritePolicy policy;
    EXPECT_FALSE(policy.nextWriteAt());
    EXPECT_FALSE(policy.writeDue(at(1000h)));
    policy.historyMoved(at(5s));
    EXPECT_EQ(policy.nextWriteAt(), at(5s))
        << "the first change after a quiet spell is written at once";
    policy.written(at(5s));
    EXPECT_FALSE(policy.nextWriteAt()) << "written, the session sleeps again";
}

TEST(WritePolicy, ChangesWithinASecondOfAWriteWaitForTheSecondsEnd) {
    WritePolicy policy;
    policy.historyMoved(at(0s));
    policy.written(at(0s));
    policy.historyMoved(at(300ms));
    policy.historyMoved(at(900ms));
    EXPECT_EQ(policy.nextWriteAt(), at(1s));
    EXPECT_FALSE(policy.writeDue(at(999ms)));
    EXPECT_TRUE(policy.writeDue(at(1s)));
    // A change long after the last write is written when it comes.
    policy.written(at(1s));
    policy.historyMoved(at(7s));
    EXPECT_EQ(policy.nextWriteAt(), at(7s));
}

// Output every 10 ms for 10.5 s, with the loop writing whenever a write is due: one write a
// second, and no output older than a second unwritten at any write.
TEST(WritePolicy, AFloodIsWrittenOnceASecondAndLosesAtMostASecond) {
    WritePolicy policy;
    std::vector<Clock::time_point> writes;
    Clock::time_point oldestUnwritten{};
    bool unwritten = false;
    for (Clock::duration now = 0ms; now < 10'500ms; now += 10ms) {
        if (!unwritten) oldestUnwritten = at(now);
        unwritten = true;
        policy.historyMoved(at(now));
        if (policy.writeDue(at(now))) {
            EXPECT_LE(at(now) - oldestUnwritten, 1s);
            policy.written(at(now));
            writes.push_back(at(now));
            unwritten = false;
        }
    }
    ASSERT_EQ(writes.size(), 11U);
    for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_GE(writes[i] - writes[i - 1], 1s);
    // The flood's last output is written a second after the last write, then nothing more.
    ASSERT_TRUE(policy.nextWriteAt());
    EXPECT_LE(*policy.nextWriteAt() - oldestUnwritten, 1s);
    policy.written(*policy.nextWriteAt());
    EXPECT_FALSE(policy.nextWriteAt());
}

TEST(WritePolicy, FailedWritesAreRetriedLessAndLessOftenUntilOneSucceeds) {
    WritePolicy policy;
    policy.historyMoved(at(0s));
    Clock::time_point now = at(0s);
    std::vector<Clock::duration> pauses;
    for (int attempt = 0; attempt < 9; ++attempt) {
        policy.writeFailed(now);
        ASSERT_TRUE(policy.nextWriteAt());
        pauses.push_back(*policy.nextWriteAt() - now);
        now = *policy.nextWriteAt();
    }
    EXPECT_EQ(pauses, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    policy.written(now);
    policy.historyMoved(now + 10ms);
    EXPECT_EQ(policy.nextWriteAt(), now + 1s) << "a success brings the interval back";
}

}  // namespace
}  // namespace corvel
