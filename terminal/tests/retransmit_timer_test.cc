/*
 * Drives RetransmitTimer with literal microsecond times, so nothing sleeps and the expected values
 * are exact arithmetic. A table replays exchanges step by step on a fresh timer and checks the
 * timeout, smoothed round trip and deviation left at the end. Two further tests check when a wait
 * becomes due and how unusable limits are corrected. The order of steps matters, because a send,
 * answer or timeout acts on the state the earlier ones left.
 */
#include "terminal/retransmit_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nuv::sim::RetransmitTimer;

namespace {

// Floor, ceiling and granularity in microseconds: the timeout stays within 5 to 150 ms, and the
// margin added to the smoothed round trip is at least 1 ms.
constexpr RetransmitTimer::Limits kLimits{5'000, 150'000, 1'000};

// One step of an exchange's life, at a time in microseconds.
struct Step {
    enum Kind { kSent, kResent, kAnswered, kAnsweredCopy, kTimedOut } kind;
    // Not used for kTimedOut, since timed_out() takes no time; there it only shows the reader when
    // the wait ran out.
    int64_t at = 0;
    int64_t copy_sent = 0;  // kAnsweredCopy: when the answered copy went out
};

struct Case {
    const char *name;
    std::vector<Step> steps;
    int64_t timeout_us;  // expected afterwards
    // False while no answer has served as a sample; the two fields below are then not compared.
    bool measured;
    int64_t smoothed_us;  // when measured
    int64_t deviation_us;
};

TEST(RetransmitTimer, EstimatesTheTimeoutFromTheRoundTrips) {
    using S = Step;
    // Second sample: 18'000 against a smoothed 10'000 is an error of 8'000, so the deviation is
    // 3'750 + 2'000 = 5'750 and the smoothed value 8'750 + 2'250 = 11'000. Steady samples cut the
    // deviation by a quarter each time, until 4 * 20 = 80 is below the granularity and the timeout
    // is 10'000 + 1'000. In the floor case 37.5 is truncated to 37, and 100 + 1'000 is raised to
    // 5'000. The backoff runs 30'000, 60'000, 120'000, then 150'000 instead of 240'000.
    const std::vector<Case> cases = {
        {"before any answer: the ceiling", {}, 150'000, false, 0, 0},
        {"sent, never answered: still the ceiling", {{S::kSent, 0}}, 150'000, false, 0, 0},
        // First sample R: smoothed R, deviation R/2, timeout R + 4 R/2.
        {"first sample", {{S::kSent, 0}, {S::kAnswered, 10'000}}, 30'000, true, 10'000, 5'000},
        {"second sample: deviation 3/4 + error/4, smoothed 7/8 + 1/8",
         {{S::kSent, 0}, {S::kAnswered, 10'000}, {S::kSent, 20'000}, {S::kAnswered, 38'000}},
         11'000 + 4 * 5'750, true, 11'000, 5'750},
        {"steady round trips: the margin shrinks to the granularity",
         {{S::kSent, 0},       {S::kAnswered, 10'000},  {S::kSent, 10'000},  {S::kAnswered, 20'000},
          {S::kSent, 20'000},  {S::kAnswered, 30'000},  {S::kSent, 30'000},  {S::kAnswered, 40'000},
          {S::kSent, 40'000},  {S::kAnswered, 50'000},  {S::kSent, 50'000},  {S::kAnswered, 60'000},
          {S::kSent, 60'000},  {S::kAnswered, 70'000},  {S::kSent, 70'000},  {S::kAnswered, 80'000},
          {S::kSent, 80'000},  {S::kAnswered, 90'000},  {S::kSent, 90'000},  {S::kAnswered, 100'000},
          {S::kSent, 100'000}, {S::kAnswered, 110'000}, {S::kSent, 110'000}, {S::kAnswered, 120'000},
          {S::kSent, 120'000}, {S::kAnswered, 130'000}, {S::kSent, 130'000}, {S::kAnswered, 140'000},
          {S::kSent, 140'000}, {S::kAnswered, 150'000}, {S::kSent, 150'000}, {S::kAnswered, 160'000},
          {S::kSent, 160'000}, {S::kAnswered, 170'000}, {S::kSent, 170'000}, {S::kAnswered, 180'000},
          {S::kSent, 180'000}, {S::kAnswered, 190'000}, {S::kSent, 190'000}, {S::kAnswered, 200'000}},
         11'000, true, 10'000, 20},
        {"Karn: the answer to a resent exchange is not measured",
         {{S::kSent, 0}, {S::kTimedOut, 150'000}, {S::kResent, 150'000}, {S::kAnswered, 151'000}},
         150'000, false, 0, 0},
        {"Karn: a resend keeps the earlier estimate",
         {{S::kSent, 0},
          {S::kAnswered, 10'000},
          {S::kSent, 20'000},
          {S::kTimedOut, 50'000},
          {S::kResent, 50'000},
          {S::kAnswered, 52'000}},
         30'000, true, 10'000, 5'000},
        {"an answer naming its copy is measured from that copy, resent or not",
         {{S::kSent, 0}, {S::kTimedOut, 150'000}, {S::kResent, 150'000}, {S::kAnsweredCopy, 158'000, 150'000}},
         24'000, true, 8'000, 4'000},
        {"backoff: each timeout in a row doubles the wait",
         {{S::kSent, 0}, {S::kAnswered, 10'000}, {S::kSent, 20'000}, {S::kTimedOut, 50'000},
          {S::kResent, 50'000}, {S::kTimedOut, 110'000}, {S::kResent, 110'000}},
         120'000, true, 10'000, 5'000},
        {"backoff stops at the ceiling",
         {{S::kSent, 0}, {S::kAnswered, 10'000}, {S::kSent, 20'000}, {S::kTimedOut, 50'000},
          {S::kTimedOut, 110'000}, {S::kTimedOut, 230'000}, {S::kTimedOut, 380'000}},
         150'000, true, 10'000, 5'000},
        {"progress ends the backoff",
         {{S::kSent, 0}, {S::kAnswered, 10'000}, {S::kSent, 20'000}, {S::kTimedOut, 50'000},
          {S::kTimedOut, 110'000}, {S::kResent, 110'000}, {S::kAnswered, 112'000}},
         30'000, true, 10'000, 5'000},
        {"floor: a loopback round trip does not make the timeout tiny",
         {{S::kSent, 0}, {S::kAnswered, 100}, {S::kSent, 200}, {S::kAnswered, 300}}, 5'000, true, 100, 37},
        {"ceiling: a slow round trip never waits beyond the old fixed interval",
         {{S::kSent, 0}, {S::kAnswered, 400'000}}, 150'000, true, 400'000, 200'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RetransmitTimer t(kLimits);
        for (const Step &s : c.steps) {
            switch (s.kind) {
                case Step::kSent:
                    t.sent(s.at);
                    break;
                case Step::kResent:
                    t.resent(s.at);
                    break;
                case Step::kAnswered:
                    // After a resend this cannot tell which copy was answered, so it takes no
                    // sample but still ends the backoff.
                    t.answered(s.at);
                    break;
                case Step::kAnsweredCopy:
                    // Naming the copy removes that doubt: 158'000 - 150'000 gives a sample of
                    // 8'000 even after a resend.
                    t.answered_copy(s.at, s.copy_sent);
                    break;
                case Step::kTimedOut:
                    t.timed_out();
                    break;
            }
        }
        EXPECT_EQ(t.timeout_us(), c.timeout_us);
        EXPECT_EQ(t.measured(), c.measured);
        if (c.measured) {
            EXPECT_EQ(t.smoothed_us(), c.smoothed_us);
            EXPECT_EQ(t.deviation_us(), c.deviation_us);
        }
    }
}

TEST(RetransmitTimer, IsDueOneTimeoutAfterTheLastSend) {
    RetransmitTimer t(kLimits);
    EXPECT_FALSE(t.due(1'000'000)) << "nothing sent: nothing to wait for";
    t.sent(0);
    t.answered(10'000);  // timeout 30 ms from now on
    // Due at 100'000 + 30'000 = 130'000; the deadline itself already counts as due.
    t.sent(100'000);
    EXPECT_FALSE(t.due(129'999));
    EXPECT_TRUE(t.due(130'000));
    t.timed_out();
    t.resent(130'000);  // the doubled wait counts from the resend
    // 130'000 + 2 * 30'000: timed_out() must come before resent(), so that the new wait is already
    // doubled.
    EXPECT_EQ(t.deadline_us(), 190'000);
    EXPECT_FALSE(t.due(189'999));
    EXPECT_TRUE(t.due(190'000));
    t.answered(191'000);
    EXPECT_FALSE(t.armed());
    EXPECT_FALSE(t.due(10'000'000));
    t.sent(200'000);
    t.disarm();
    EXPECT_FALSE(t.due(10'000'000)) << "a given up exchange is not resent";
}

TEST(RetransmitTimer, BadLimitsAreMadeSane) {
    RetransmitTimer t(RetransmitTimer::Limits{0, -5, -1});
    EXPECT_GE(t.limits().floor_us, 1);
    EXPECT_GE(t.limits().ceiling_us, t.limits().floor_us);
    // A round trip of zero must still leave a timeout of at least 1 us, or the timer would be due
    // at the moment of sending.
    t.sent(0);
    t.answered(0);
    EXPECT_GE(t.timeout_us(), 1);
    // A hundred unchecked doublings would exceed 64 bits, so the wait has to be held at the
    // ceiling.
    for (int i = 0; i < 100; ++i) t.timed_out();
    EXPECT_EQ(t.timeout_us(), t.limits().ceiling_us) << "no overflow after many timeouts";
}

}  // namespace
