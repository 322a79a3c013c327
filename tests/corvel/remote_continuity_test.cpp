#include "corvel/remote_continuity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attach_fakes.h"

namespace corvel::tool {
namespace {

using testing::LinkTap;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string name = "host:work";
const std::vector<std::string> withInputAcks{"modes", "input-acks=0123456789abcdef:0:1"};

// One attachment's continuity across connections, each with its own gate, on fakes.
struct Connections : testing::ScreenOnFakes {
    // A new connection asking for `wanted`; its welcome grants `granted`.
    void connect(const std::vector<std::string>& wanted, const std::vector<std::string>& granted) {
        start(wanted);
        welcome(granted);
    }
    void start(const std::vector<std::string>& wanted) {
        continuity.begin(wanted);
        gate.emplace(screen, console, continuity.shown(), ReplayGate::Asked{.modes = true}, std::nullopt);
    }
    void welcome(const std::vector<std::string>& granted) {
        gate->granted(granted);
        continuity.granted(granted, clock.now());
        continuity.startInput(tap.link(), clock.wallNow());
    }
    std::optional<std::string> resume(const StreamPosition& start) {
        return continuity.takeResume(resumePayload(start.offset, 0, start.session).bytes(), *gate, screen);
    }
    std::optional<std::string> ack(std::uint64_t delivered, bool certain = true) {
        ByteBuffer payload = inputAckPayload(delivered, certain ? 0 : inputAckUncertain);
        return continuity.takeInputAck(payload.bytes(), tap.link(), clock.wallNow());
    }
    void type(const std::string& keys) { continuity.send(tap.link(), asBytes(keys), clock.wallNow()); }
    // The input frames sent, without the empty one a far side's start may bring.
    std::vector<std::string> input() {
        std::vector<std::string> sent = tap.sentInput();
        std::erase(sent, std::string());
        return sent;
    }
    void show(const std::string& output) {
        ByteBuffer payload;
        payload.append(asBytes(output));
        gate->takeOutput(payload);
    }
    LinkTap tap;
    RemoteContinuity continuity{name};
    std::optional<ReplayGate> gate;
};

TEST(RemoteContinuity, KeysAreDroppedUntilTheFarSideSaysWhereItsStreamBegins) {
    Connections connections;
    connections.connect({"modes"}, {"modes"});
    EXPECT_TRUE(connections.continuity.dropsKeys());
    EXPECT_EQ(connections.resume({"s1", 0}), std::nullopt);  // the first connection says nothing
    EXPECT_FALSE(connections.continuity.dropsKeys());
    connections.connect({"modes"}, {"modes"});
    EXPECT_TRUE(connections.continuity.dropsKeys());
}

TEST(RemoteContinuity, AReconnectGoesOnFromWhereTheScreenStoodOrSaysWhatWasLost) {
    struct Case {
        const char* what;
        const char* shownBefore;  // output shown on the first connection, which began at s1:100
        StreamPosition start;     // where the next far side's stream begins
        std::size_t droppedKeys;
        std::string said;
        bool goesOn;  // the replay is the rest of the stream: shown without waiting for modes
    };
    const Case cases[] = {
        {"where it left off", "0123456789", {"s1", 110}, 0, "[reconnected to host:work]", true},
        {"a gap", "0123456789", {"s1", 150}, 0,
         "[reconnected to host:work; 40 bytes of output were lost while the link was down; the session's history "
         "follows]",
         false},
        {"another session", "0123456789", {"s2", 0}, 0,
         "[reconnected to host:work, which is now a new session; its history follows]", false},
        {"nothing shown before", nullptr, {"s1", 100}, 0,
         "[reconnected to host:work; the session's history follows]", false},
        {"keys dropped meanwhile", "0123456789", {"s1", 110}, 3,
         "[reconnected to host:work; 3 bytes typed while the link was down were not sent]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connections connections;
        connections.connect({}, {});  // no modes: the output is shown as it comes
        connections.resume({"s1", 100});
        if (c.shownBefore != nullptr) connections.show(c.shownBefore);
        connections.onScreen();
        connections.connect({"modes"}, {"modes"});
        connections.continuity.noteDroppedKeys(c.droppedKeys);
        EXPECT_EQ(connections.resume(c.start), c.said);
        connections.show("more");
        EXPECT_EQ(connections.onScreen().ends_with("more"), c.goesOn);
    }
}

TEST(RemoteContinuity, InputTheLostLinkDidNotDeliverIsSentAgainBeforeTheKeysTypedSince) {
    Connections connections;
    connections.connect(withInputAcks, {"modes", "input-acks"});
    connections.ack(0);
    connections.type("abc");
    EXPECT_EQ(connections.input(), std::vector<std::string>{"abc"});
    connections.clock.advance(seconds(1));
    connections.continuity.noteLinkLost(connections.clock.wallNow());

    connections.connect(withInputAcks, {"modes", "input-acks"});
    connections.type("d");  // waits for the far side's count
    EXPECT_EQ(connections.input(), std::vector<std::string>{});
    EXPECT_EQ(connections.ack(1), std::nullopt);
    EXPECT_EQ(connections.input(), (std::vector<std::string>{"bc", "d"}));
    EXPECT_EQ(connections.continuity.inputAcknowledged(), 1u);
    connections.ack(4);
    EXPECT_EQ(connections.continuity.inputAcknowledged(), 4u);
}

TEST(RemoteContinuity, InputTypedLongBeforeTheLossIsReportedNotSentAgain) {
    struct Case {
        const char* what;
        bool certain;
        const char* ending;
    };
    const Case cases[] = {
        {"the far side counted", true, " were not delivered]"},
        {"the far side could not read the count", false, " may not have been delivered]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connections connections;
        connections.connect(withInputAcks, {"input-acks"});
        connections.ack(0);
        connections.type("abc");
        connections.input();
        connections.clock.advance(seconds(30));
        connections.continuity.noteLinkLost(connections.clock.wallNow());
        connections.connect(withInputAcks, {"input-acks"});
        std::optional<std::string> said = connections.ack(0, c.certain);
        ASSERT_TRUE(said.has_value());
        EXPECT_TRUE(said->starts_with("[3 bytes typed at ")) << *said;
        EXPECT_TRUE(said->ends_with(c.ending)) << *said;
        EXPECT_EQ(connections.input(), std::vector<std::string>{});
    }
}

TEST(RemoteContinuity, HeldKeysGoWhenTheFarSideKeepsNoCountOrAtTheDetachKey) {
    Connections older;
    older.start(withInputAcks);
    older.type("typed early");
    older.welcome({"modes"});  // no input-acks
    EXPECT_EQ(older.input(), std::vector<std::string>{"typed early"});

    Connections leaving;
    leaving.connect(withInputAcks, {"input-acks"});
    leaving.type("held");
    leaving.continuity.sendBeforeDetach(leaving.tap.link(), asBytes("before the key"));
    EXPECT_EQ(leaving.input(), (std::vector<std::string>{"held", "before the key"}));
}

TEST(RemoteContinuity, ALinkWithHeartbeatsIsGivenUpAfterFourSilentSeconds) {
    Connections connections;
    connections.connect({"heartbeat"}, {});
    EXPECT_EQ(connections.continuity.silenceLeftMs(true, connections.clock.now()), std::nullopt);

    connections.connect({"heartbeat"}, {"heartbeat"});
    connections.clock.advance(milliseconds(1500));
    EXPECT_EQ(connections.continuity.silenceLeftMs(true, connections.clock.now()), 2500);
    connections.continuity.heard(connections.clock.now());
    connections.clock.advance(milliseconds(3000));
    EXPECT_EQ(connections.continuity.silenceLeftMs(true, connections.clock.now()), 1000);
    // While the session is not read, silence says nothing of the link.
    connections.clock.advance(milliseconds(5000));
    EXPECT_EQ(connections.continuity.silenceLeftMs(false, connections.clock.now()), 4000);
    EXPECT_FALSE(connections.continuity.wentSilent());
    connections.clock.advance(milliseconds(4000));
    EXPECT_EQ(connections.continuity.silenceLeftMs(true, connections.clock.now()), 0);
    EXPECT_TRUE(connections.continuity.wentSilent());
}

}  // namespace
}  // namespace corvel::tool
