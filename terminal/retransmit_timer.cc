/*
 * Estimates the round trip and derives from it how long to wait for an answer. sent(), resent()
 * and the two answered calls feed the estimate, and timed_out() raises backoff_, which
 * timeout_us() applies as doublings of base_timeout_us(). An answer clears the doublings but keeps
 * the estimate.
 */
#include "terminal/retransmit_timer.h"

#include <algorithm>

namespace nuv::sim {

// The limits are forced into order because std::clamp in base_timeout_us() needs a floor no higher
// than the ceiling.
RetransmitTimer::RetransmitTimer(Limits limits) : limits_(limits) {
    limits_.floor_us = std::max<int64_t>(limits_.floor_us, 1);
    limits_.ceiling_us = std::max(limits_.ceiling_us, limits_.floor_us);
    limits_.granularity_us = std::max<int64_t>(limits_.granularity_us, 0);
}

void RetransmitTimer::sent(int64_t now_us) {
    armed_ = true;
    repeated_ = false;
    first_send_us_ = last_send_us_ = now_us;
}

void RetransmitTimer::resent(int64_t now_us) {
    if (!armed_) first_send_us_ = now_us;
    armed_ = true;
    repeated_ = true;
    last_send_us_ = now_us;
}

void RetransmitTimer::answered(int64_t now_us) {
    if (armed_ && !repeated_) sample(now_us - first_send_us_);
    armed_ = false;
    repeated_ = false;
    backoff_ = 0;
}

void RetransmitTimer::answered_copy(int64_t now_us, int64_t sent_us) {
    sample(now_us - sent_us);
    armed_ = false;
    repeated_ = false;
    backoff_ = 0;
}

void RetransmitTimer::timed_out() {
    // Beyond 2^20 the ceiling has long been reached; the bound keeps the shift defined.
    if (backoff_ < 20) ++backoff_;
}

void RetransmitTimer::sample(int64_t rtt_us) {
    rtt_us = std::max<int64_t>(rtt_us, 0);
    if (!measured_) {
        srtt_us_ = rtt_us;
        rttvar_us_ = rtt_us / 2;
        measured_ = true;
        return;
    }
    // The error is taken against the old average, so the deviation is updated first. From an
    // average of 8000 and a deviation of 4000, a sample of 12000 gives an error of 4000, a
    // deviation of 4000 and an average of 8500.
    int64_t error = srtt_us_ > rtt_us ? srtt_us_ - rtt_us : rtt_us - srtt_us_;
    rttvar_us_ = (3 * rttvar_us_ + error) / 4;
    srtt_us_ = (7 * srtt_us_ + rtt_us) / 8;
}

int64_t RetransmitTimer::base_timeout_us() const {
    if (!measured_) return limits_.ceiling_us;
    int64_t t = srtt_us_ + std::max(limits_.granularity_us, 4 * rttvar_us_);
    return std::clamp(t, limits_.floor_us, limits_.ceiling_us);
}

int64_t RetransmitTimer::timeout_us() const {
    int64_t t = base_timeout_us();
    // Stopping at the ceiling keeps the product small. A base of 30000 with three timeouts runs
    // 60000, 120000, 240000 and is cut to a ceiling of 150000.
    for (int i = 0; i < backoff_ && t < limits_.ceiling_us; ++i) t *= 2;
    return std::min(t, limits_.ceiling_us);
}

}  // namespace nuv::sim
