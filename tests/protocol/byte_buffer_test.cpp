#include "protocol/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace corvel {
namespace {

// A queue used the way the daemon and clients use one: appended to, consumed in pieces,
// its own bytes appended again, filled in place by reads, moved and copied. Its contents
// are checked against a plain string after every step.
TEST(ByteBuffer, KeepsItsBytesThroughEveryWayOfFillingAndEmptyingIt) {
    ByteBuffer buffer;
    std::string expected;
    auto check = [&](const char* step) { ASSERT_EQ(buffer.text(), expected) << step; };
    for (int round = 0; round < 40; ++round) {
        std::string piece(static_cast<std::size_t>(round * 997 % 9000 + 1), static_cast<char>('a' + round % 26));
        buffer.append(asBytes(piece));
        expected += piece;
        check("append");

        // Its own bytes, appended while the storage must grow: they are read before it is
        // given back.
        std::size_t half = std::min<std::size_t>(buffer.size() / 2, 6000);
        buffer.append(buffer.bytes().first(half));
        expected += expected.substr(0, half);
        check("append of its own bytes");

        // A read that fills part of the room it was given.
        std::span<std::uint8_t> room = buffer.extend(5000);
        std::memset(room.data(), 'r', 1234);
        buffer.dropBack(room.size() - 1234);
        expected += std::string(1234, 'r');
        check("extend");

        std::size_t consumed = std::min(buffer.size(), static_cast<std::size_t>(round * 4099 % 20000));
        buffer.consume(consumed);
        expected.erase(0, consumed);
        check("consume");
    }
    ByteBuffer copy = buffer;
    ByteBuffer moved = std::move(buffer);
    EXPECT_EQ(copy.text(), expected);
    EXPECT_EQ(moved.text(), expected);
    EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    buffer.append(asBytes("again"));
    EXPECT_EQ(buffer.text(), "again");
    moved.consume(moved.size());
    EXPECT_TRUE(moved.empty());

    // Appending a whole buffer: taken over when empty, copied after what is there otherwise.
    ByteBuffer held;
    ByteBuffer frame(asBytes("replay"));
    const std::uint8_t* storage = frame.data();
    held.append(std::move(frame));
    EXPECT_EQ(held.data(), storage);
    ByteBuffer more(asBytes(" and live"));
    held.append(std::move(more));
    EXPECT_EQ(held.text(), "replay and live");
    EXPECT_TRUE(frame.empty());  // NOLINT(bugprone-use-after-move): left empty on purpose
    EXPECT_TRUE(more.empty());   // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace corvel
