/*
 * Checks that a RingBuffer keeps the newest bytes up to its limit, in order, whatever the size of
 * the appends. The tests append stretches of one computed sequence and compare what is left with
 * the stretch that should remain, so a lost, doubled or misplaced byte shows.
 */
#include "record/history.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace corvel {
namespace {

std::vector<std::uint8_t> counting(std::size_t from, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // 251 is prime and divides neither the limit nor the chunk sizes used below, so bytes shifted
    // by one of those distances do not match by accident.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
    return bytes;
}

std::vector<std::uint8_t> contentsOf(const RingBuffer& history) {
    ByteBuffer all = history.contents();
    return {all.data(), all.data() + all.size()};
}

constexpr std::size_t limit = 1'572'864;

TEST(History, KeepsExactlyTheLimitThenDropsTheOldestByte) {
    RingBuffer history(limit);
    EXPECT_TRUE(history.empty());
    history.append(counting(0, limit));
    EXPECT_EQ(contentsOf(history), counting(0, limit));
    history.append(counting(limit, 1));
    EXPECT_EQ(contentsOf(history), counting(1, limit));
}

TEST(History, KeepsTheLastBytesInOrderWhateverTheChunking) {
    for (std::size_t chunk : {std::size_t{1'000}, std::size_t{4'096}, std::size_t{65'536}, std::size_t{999'983}}) {
        RingBuffer history(limit);
        std::size_t total = 2'000'000;
        for (std::size_t at = 0; at < total; at += chunk) {
            history.append(counting(at, std::min(chunk, total - at)));
        }
        // 2,000,000 bytes went in, so the first 427,136 must be gone.
        EXPECT_EQ(contentsOf(history), counting(total - limit, limit)) << "chunk " << chunk;
        EXPECT_LE(history.size(), limit);
    }
}

TEST(History, AnAppendLargerThanTheLimitKeepsItsOwnTail) {
    RingBuffer history(limit);
    history.append(counting(0, 100));
    history.append(counting(100, limit + 5000));
    // In all, limit + 5100 bytes were appended, so the oldest one kept is number 5100.
    EXPECT_EQ(contentsOf(history), counting(5100, limit));
    // The ring keeps working after the wholesale replacement.
    history.append(counting(limit + 5100, 10));
    EXPECT_EQ(contentsOf(history), counting(5110, limit));
}

}  // namespace
}  // namespace corvel
