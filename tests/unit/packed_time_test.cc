/*
 * Checks a date and time packed into 32 bits, its decoding and its text form. From the top, the
 * fields are years since 2000 (6 bits), month (4), day (5), hour (5), minute (6) and second (6).
 * Six bits cover 2000 to 2063 only, so each case names the date that comes back separately from
 * the one put in.
 */
#include "device/packed_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nuv::test {
namespace {

struct PackCase {
    const char *name;
    platform::DateTime in;
    uint32_t packed;
    platform::DateTime back;  // what decoding the packed value gives
};

class PackedTime : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackedTime, EncodesAndDecodes) {
    const PackCase &c = GetParam();
    EXPECT_EQ(encode_packed_time(c.in), c.packed);
    const platform::DateTime d = decode_packed_time(c.packed);
    EXPECT_EQ(d.year, c.back.year);
    EXPECT_EQ(d.month, c.back.month);
    EXPECT_EQ(d.day, c.back.day);
    EXPECT_EQ(d.hour, c.back.hour);
    EXPECT_EQ(d.minute, c.back.minute);
    EXPECT_EQ(d.second, c.back.second);
}

// In the example the top six bits are 16, for 2016. 2064 is 64 years past 2000 and wraps to 0, but
// 1999 does not wrap the same way: it is stored as 15 and comes back as 2015, not 2063.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackedTime,
    ::testing::Values(
        PackCase{"example", {2016, 4, 22, 13, 45, 30}, 0x412CDB5Eu, {2016, 4, 22, 13, 45, 30}},
        PackCase{"first_of_2000", {2000, 1, 1, 0, 0, 0}, (1u << 22) | (1u << 17), {2000, 1, 1, 0, 0, 0}},
        PackCase{"last_of_2063",
                 {2063, 12, 31, 23, 59, 59},
                 (63u << 26) | (12u << 22) | (31u << 17) | (23u << 12) | (59u << 6) | 59u,
                 {2063, 12, 31, 23, 59, 59}},
        PackCase{"2064_wraps_to_2000", {2064, 3, 1, 0, 0, 0}, (3u << 22) | (1u << 17), {2000, 3, 1, 0, 0, 0}},
        PackCase{"1999_comes_back_as_2015",
                 {1999, 12, 31, 0, 0, 0},
                 (15u << 26) | (12u << 22) | (31u << 17),
                 {2015, 12, 31, 0, 0, 0}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Decoding only splits the bits, so a caller can receive a month or an hour that no calendar has.
TEST(PackedTimeDecode, FieldsAreNotRangeChecked) {
    // Month 15, day 31, hour 31, minute 63, second 63: all bits set below the year.
    const platform::DateTime d = decode_packed_time(0x03FFFFFFu);
    EXPECT_EQ(d.year, 2000);
    EXPECT_EQ(d.month, 15);
    EXPECT_EQ(d.day, 31);
    EXPECT_EQ(d.hour, 31);
    EXPECT_EQ(d.minute, 63);
    EXPECT_EQ(d.second, 63);
}

TEST(PackedTimeFormat, WritesTheDateOrNothing) {
    char out[32];
    format_packed_time(0x412CDB5Eu, out, sizeof out);
    EXPECT_STREQ(out, "2016-04-22 13:45:30");
    // Filled with x first, so the empty result shows that a terminator is written for 0 and the
    // buffer is not just left alone.
    std::memset(out, 'x', sizeof out);
    format_packed_time(0, out, sizeof out);
    EXPECT_STREQ(out, "");
    // A small buffer is cut, never overrun.
    char small[5];
    // Five bytes hold four characters of the 19-character date and the terminator.
    format_packed_time(0x412CDB5Eu, small, sizeof small);
    EXPECT_STREQ(small, "2016");
}

}  // namespace
}  // namespace nuv::test
