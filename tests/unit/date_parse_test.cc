/*
 * Runs platform::parse_date over a table of texts, one test per row. A row gives the text, whether
 * it must be accepted, and the fields expected if so. Accepted rows are compared field by field,
 * while refused rows must leave the caller's year as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace nuv::test {
namespace {

struct DateCase {
    const char *text;
    bool ok;
    platform::DateTime want;
};

class DateParse : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateParse, AcceptsOnlyRealDatesInTheKnownForms) {
    const DateCase &c = GetParam();
    // No accepted row has a negative field, so a -1 still present afterwards shows that the parser
    // did not write there.
    platform::DateTime got{-1, -1, -1, -1, -1, -1};
    // A mismatch ends the test here, since comparing fields means nothing after a wrong verdict.
    // The last row's text is null, hence the substitute in the message.
    ASSERT_EQ(platform::parse_date(c.text, got), c.ok) << (c.text ? c.text : "(null)");
    if (!c.ok) {
        EXPECT_EQ(got.year, -1) << "left untouched on refusal";
        return;
    }
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
}

// Parts left out of an accepted text come back as 0. Month, day and hour may have one digit, but
// minute and second need two. 29 February passes in 2000, divisible by 400, and fails in 1900,
// divisible by 100 but not by 400.
INSTANTIATE_TEST_SUITE_P(
    Forms, DateParse,
    ::testing::Values(
        // Accepted forms.
        DateCase{"2016-04-22 13:45:30", true, {2016, 4, 22, 13, 45, 30}},
        DateCase{"2016/04/22 13:45:30", true, {2016, 4, 22, 13, 45, 30}},
        DateCase{"2016-04-22 13:45", true, {2016, 4, 22, 13, 45, 0}},
        DateCase{"2016/04/22 13:45", true, {2016, 4, 22, 13, 45, 0}},
        DateCase{"2016-04-22", true, {2016, 4, 22, 0, 0, 0}},
        DateCase{"2016/04/22", true, {2016, 4, 22, 0, 0, 0}},
        DateCase{"2016-4-2 3:05:09", true, {2016, 4, 2, 3, 5, 9}},
        DateCase{"2016-02-29 23:59:59", true, {2016, 2, 29, 23, 59, 59}},
        DateCase{"2000-02-29", true, {2000, 2, 29, 0, 0, 0}},
        DateCase{"2016-12-31 00:00:00", true, {2016, 12, 31, 0, 0, 0}},
        // Out of range.
        DateCase{"2016-02-30", false, {}}, DateCase{"2015-02-29", false, {}},
        DateCase{"1900-02-29", false, {}}, DateCase{"2016-04-31", false, {}},
        DateCase{"2016-13-01", false, {}}, DateCase{"2016-00-10", false, {}},
        DateCase{"2016-04-00", false, {}}, DateCase{"2016-04-22 24:00:00", false, {}},
        DateCase{"2016-04-22 23:60:00", false, {}}, DateCase{"2016-04-22 23:59:60", false, {}},
        // Other shapes.
        DateCase{"2016-04/22", false, {}}, DateCase{"2016.04.22", false, {}}, DateCase{"16-04-22", false, {}},
        DateCase{"20160-04-22", false, {}}, DateCase{"2016-004-22", false, {}},
        DateCase{"2016-04-22T13:45:30", false, {}}, DateCase{"2016-04-22 13", false, {}},
        DateCase{"2016-04-22 13:4", false, {}}, DateCase{"2016-04-22 13:45:3", false, {}},
        DateCase{"2016-04-22 13:45:30 x", false, {}}, DateCase{"2016-04-22 13:45:30:00", false, {}},
        DateCase{"-2016-04-22", false, {}}, DateCase{"22/04/2016", false, {}}, DateCase{"now", false, {}},
        DateCase{"", false, {}}, DateCase{nullptr, false, {}}));

}  // namespace
}  // namespace nuv::test
