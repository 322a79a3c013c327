#include "corvel/reconnect_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvel::tool {
namespace {

using Clock = ReconnectSchedule::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point lostAt = Clock::time_point(std::chrono::hours(100));

long msAfterLoss(Clock::time_point at) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(at - lostAt).count());
}

// Runs a round whose every attempt fails at once, until `until`: the moments attempts start.
std::vector<long> startsWhenEachFailsAtOnce(ReconnectSchedule& schedule, Clock::time_point until) {
    std::vector<long> starts;
    Clock::time_point now = lostAt;
    while (now < until && !schedule.givenUp(now)) {
        if (schedule.startsNow(now, {})) {
            starts.push_back(msAfterLoss(now));
            schedule.started(now);
            continue;
        }
        now = schedule.wakeAt({});
    }
    return starts;
}

TEST(ReconnectSchedule, AttemptsThatFailAtOnceBackOffFromAQuarterSecondToOne) {
    ReconnectSchedule schedule;
    schedule.afterLoss(lostAt, seconds(600));
    schedule.beginRound(lostAt, 0);
    EXPECT_EQ(startsWhenEachFailsAtOnce(schedule, lostAt + milliseconds(4000)),
              (std::vector<long>{0, 250, 750, 1750, 2750, 3750}));
    // A later loss starts again from the shortest wait.
    Clock::time_point later = lostAt + seconds(100);
    schedule.afterLoss(later, seconds(600));
    schedule.beginRound(later, 0);
    schedule.started(later);
    EXPECT_FALSE(schedule.startsNow(later + milliseconds(249), {}));
    EXPECT_TRUE(schedule.startsNow(later + milliseconds(250), {}));
}

// Packets that go nowhere: attempts neither answer nor fail.
TEST(ReconnectSchedule, ASilentAttemptGetsOneBesideItAndIsGivenUpAfterTenSeconds) {
    ReconnectSchedule schedule;
    schedule.afterLoss(lostAt, seconds(600));
    schedule.beginRound(lostAt, 0);
    ASSERT_TRUE(schedule.startsNow(lostAt, {}));
    schedule.started(lostAt);
    std::vector<Clock::time_point> pending{lostAt};
    Clock::time_point second = schedule.wakeAt(pending);
    EXPECT_EQ(msAfterLoss(second), 250);
    ASSERT_TRUE(schedule.startsNow(second, pending));
    schedule.started(second);
    pending.push_back(second);
    // Two at once: no third, and nothing to do until the oldest has had its time.
    for (int ms : {251, 750, 5000, 9999}) {
        SCOPED_TRACE(ms);
        EXPECT_FALSE(schedule.startsNow(lostAt + milliseconds(ms), pending));
        EXPECT_EQ(msAfterLoss(schedule.wakeAt(pending)), 10000);
    }
    EXPECT_FALSE(ReconnectSchedule::expired(pending.front(), lostAt + milliseconds(9999)));
    EXPECT_TRUE(ReconnectSchedule::expired(pending.front(), lostAt + milliseconds(10000)));
    pending.erase(pending.begin());
    EXPECT_TRUE(schedule.startsNow(lostAt + milliseconds(10000), pending));
}

TEST(ReconnectSchedule, ALostLinkIsGivenUpOnOnceTheReconnectTimeIsOver) {
    ReconnectSchedule schedule;
    schedule.afterLoss(lostAt, seconds(5));
    schedule.beginRound(lostAt, 0);
    std::vector<long> starts = startsWhenEachFailsAtOnce(schedule, lostAt + seconds(60));
    EXPECT_EQ(starts.back(), 4750);
    EXPECT_FALSE(schedule.givenUp(lostAt + milliseconds(4999)));
    EXPECT_TRUE(schedule.givenUp(lostAt + seconds(5)));
}

// Output that keeps outrunning the link: each catch-up soon after the last waits longer.
TEST(ReconnectSchedule, CatchUpsThatFollowCloselyWaitLongerEachTime) {
    ReconnectSchedule schedule;
    struct Step {
        int secondsAfterLoss;
        int waitMs;
        bool again;
    };
    const Step steps[] = {
        {0, 0, false},     {1, 250, true},    {2, 500, true},   {3, 1000, true}, {4, 2000, true},
        {6, 4000, true},   {10, 8000, true},  {17, 8000, true}, {26, 0, false},  {27, 250, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.secondsAfterLoss);
        ReconnectSchedule::CatchUp catchUp = schedule.afterLagDrop(lostAt + seconds(step.secondsAfterLoss));
        EXPECT_EQ(catchUp.waitMs, step.waitMs);
        EXPECT_EQ(catchUp.again, step.again);
    }
}

// A link lost and restored long ago does not end a catch-up before it has tried.
TEST(ReconnectSchedule, ACatchUpLongAfterARestoredLinkStillTries) {
    ReconnectSchedule schedule;
    schedule.afterLoss(lostAt, seconds(600));
    Clock::time_point catchUpAt = lostAt + seconds(700);
    ReconnectSchedule::CatchUp catchUp = schedule.afterLagDrop(catchUpAt);
    schedule.beginRound(catchUpAt, catchUp.waitMs);
    EXPECT_FALSE(schedule.givenUp(catchUpAt));
    EXPECT_TRUE(schedule.startsNow(catchUpAt, {}));
}

}  // namespace
}  // namespace corvel::tool
