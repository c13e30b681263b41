/*
 * Checks byte_sum against a plain byte loop, first over random data at many offsets and lengths,
 * then over all-0xFF data, where sums grow fastest.
 */
#include "core/byte_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace nuv::test {
namespace {

uint32_t byte_by_byte(const uint8_t *data, size_t n, uint32_t sum) {
    for (size_t i = 0; i < n; ++i) sum += data[i];
    return sum;
}

TEST(ByteSumTest, MatchesTheByteLoopAtEveryLengthAndAlignment) {
    std::mt19937 rng(21);
    // The 16 spare bytes keep the random rounds inside the buffer: offset 15 plus length 4095 ends
    // at 4110 of 4112.
    std::vector<uint8_t> buf(4096 + 16);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n <= 1100; ++n) {
            ASSERT_EQ(byte_sum(buf.data() + offset, n), byte_by_byte(buf.data() + offset, n, 0))
                << "offset " << offset << " length " << n;
        }
    }
    for (int round = 0; round < 200; ++round) {
        const size_t offset = rng() % 16;
        const size_t n = rng() % 4096;
        const uint32_t start = static_cast<uint32_t>(rng());
        ASSERT_EQ(byte_sum(buf.data() + offset, n, start), byte_by_byte(buf.data() + offset, n, start));
    }
}

TEST(ByteSumTest, AllOnesBlocksFoldBeforeTheLanesOverflowAndTheTotalWraps) {
    // 0xFF everywhere is the largest a lane can take; lengths around one fold of 128 words.
    std::vector<uint8_t> ones(1 << 16, 0xFF);
    // 128 words of 8 bytes are 1024 bytes, so the lengths fall just below, on and just above one
    // fold; 2048 + 7 leaves a tail after two.
    for (size_t n : {size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048} + 7, ones.size()}) {
        EXPECT_EQ(byte_sum(ones.data(), n), byte_by_byte(ones.data(), n, 0)) << n;
    }
    EXPECT_EQ(byte_sum(ones.data(), 16, 0xFFFFFFF0u), 0xFFFFFFF0u + 16u * 255u);  // wraps at 32 bits
}

}  // namespace
}  // namespace nuv::test
