#include "client/input_ledger.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

using Clock = InputLedger::Clock;
using std::chrono::seconds;

std::string text(const ByteBuffer& bytes) { return std::string(bytes.bytes().begin(), bytes.bytes().end()); }

// "abc" typed at t-10 s, "def" at t-3 s, "gh" at t-1 s, with t the moment the loss was
// noticed; "abc" was acknowledged unless a case says otherwise.
TEST(InputLedger, WhatTheNextFarSideLacksIsSentAgainWhenRecentOrElseReported) {
    struct Case {
        const char* what;
        std::uint64_t acknowledged;  // before the loss
        std::uint64_t delivered;     // what the next far side says
        bool certain;
        const char* resend;
        std::size_t lost;
        int lostTypedSecondsBefore;  // 0: none
        bool uncertain;
    };
    const Case cases[] = {
        {"everything arrived, the acks were lost", 3, 8, true, "", 0, 0, false},
        {"the recent keys never arrived", 3, 3, true, "defgh", 0, 0, false},
        {"part of them arrived", 3, 5, true, "fgh", 0, 0, false},
        {"older keys outstanding: all reported", 0, 0, true, "", 8, 10, false},
        {"older keys outstanding, some arrived", 0, 2, true, "", 6, 10, false},
        {"the far side could not tell: reported, as maybe lost", 3, 3, false, "", 5, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Clock::time_point noticed = Clock::now();
        InputLedger ledger;
        ledger.sent(asBytes("abc"), noticed - seconds(10));
        ledger.sent(asBytes("def"), noticed - seconds(3));
        ledger.sent(asBytes("gh"), noticed - seconds(1));
        ledger.acknowledged(c.acknowledged);
        InputLedger::Settlement settled = ledger.settle(c.delivered, c.certain, noticed);
        EXPECT_EQ(text(settled.resend), c.resend);
        EXPECT_EQ(settled.lost, c.lost);
        EXPECT_EQ(settled.lostTypedAt.has_value(), c.lost != 0);
        if (settled.lostTypedAt) {
            EXPECT_EQ(*settled.lostTypedAt, noticed - seconds(c.lostTypedSecondsBefore));
        }
        EXPECT_EQ(settled.uncertain, c.uncertain);
        // Counting goes on from where the far side starts, after what is sent again.
        EXPECT_EQ(ledger.acknowledgedOffset(), c.delivered);
        EXPECT_EQ(ledger.unacknowledgedBytes(), std::string(c.resend).size());
    }
}

TEST(InputLedger, AcknowledgementsDropWhatArrivedEvenInsideOneWrite) {
    InputLedger ledger;
    ledger.sent(asBytes("hello"), Clock::now());
    ledger.sent(asBytes("world"), Clock::now());
    ledger.acknowledged(7);
    EXPECT_EQ(ledger.acknowledgedOffset(), 7u);
    EXPECT_EQ(ledger.unacknowledgedBytes(), 3u);
    ledger.acknowledged(4);  // an older count changes nothing
    EXPECT_EQ(ledger.unacknowledgedBytes(), 3u);
    ledger.acknowledged(10);
    EXPECT_EQ(ledger.unacknowledgedBytes(), 0u);
}

}  // namespace
}  // namespace corvel
