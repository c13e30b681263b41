// When to repeat an exchange that waits on the host: a window of the upload
// stream, a pull, a document window request. The host never says what it
// missed, so a lost datagram is seen only when the answer fails to come; the
// sooner that is known, the less a lost datagram costs.
//
// The timeout follows the measured round trip (smoothed round trip plus four
// times its mean deviation, as TCP does), between a floor and a ceiling. The
// ceiling is also the timeout before the first measurement, so a link never
// waits longer than the old fixed repeat interval. Only exchanges sent once
// are measured (Karn's rule): the answer to a repeated one may belong to
// either copy, unless the answer names the copy it answers (the upload
// stream's token is echoed, so each copy can carry its own), which is then
// always measured. Each timeout in a row doubles the wait up to the ceiling;
// progress ends the doubling.
//
// There is no tail-loss probe (an early resend of a window's last block):
// once measured, the timeout is about one round trip plus a millisecond on a
// steady path, so a probe would go out at nearly the same time, and the
// whole window, which the host takes at no cost for the slots it holds,
// recovers a lost block anywhere in it, not only at its end.
//
// Times are microseconds of a monotonic clock. One timer serves one exchange
// at a time; it takes no lock (its owner's lock guards it).
//
//   RetransmitTimer t(RetransmitTimer::Limits{5'000, 150'000});
//   t.sent(now);                        // the window went out
//   if (t.due(now)) { t.timed_out(now); resend(); }
//   t.answered(now);                    // the host moved on
#pragma once

#include <cstdint>

namespace nuv::sim {

class RetransmitTimer {
  public:
    struct Limits {
        int64_t floor_us = 5'000;
        int64_t ceiling_us = 150'000;  // also the timeout before the first measurement
        int64_t granularity_us = 1'000;  // the least margin over the smoothed round trip
    };

    RetransmitTimer() : RetransmitTimer(Limits{}) {}
    explicit RetransmitTimer(Limits limits);

    // A new exchange went out for the first time (it may be measured).
    void sent(int64_t now_us);
    // The exchange under way went out again: its answer is no longer measured.
    void resent(int64_t now_us);
    // The answer that moves the exchange on came: a measurement when the
    // exchange was sent only once; the doubling ends either way.
    void answered(int64_t now_us);
    // The same, for an answer that names its copy, sent at sent_us: measured
    // whether or not the exchange was repeated.
    void answered_copy(int64_t now_us, int64_t sent_us);

    // The answer is overdue.
    bool due(int64_t now_us) const { return armed_ && now_us >= deadline_us(); }
    int64_t deadline_us() const { return last_send_us_ + timeout_us(); }
    bool armed() const { return armed_; }
    // A timeout passed without an answer: the next wait is twice as long, up
    // to the ceiling. Call before the repeat's resent().
    void timed_out();
    // Stops waiting (the exchange ended or was given up); the estimate stays.
    void disarm() { armed_ = false; }

    // The round trip estimator on its own (sent/answered feed it).
    void sample(int64_t rtt_us);
    // The timeout of the next wait, with the doubling applied.
    int64_t timeout_us() const;
    // Without the doubling.
    int64_t base_timeout_us() const;
    bool measured() const { return measured_; }
    int64_t smoothed_us() const { return srtt_us_; }
    int64_t deviation_us() const { return rttvar_us_; }
    int backoff() const { return backoff_; }
    const Limits &limits() const { return limits_; }

  private:
    Limits limits_;
    bool measured_ = false;
    int64_t srtt_us_ = 0;
    int64_t rttvar_us_ = 0;
    int backoff_ = 0;  // timeouts in a row
    bool armed_ = false;
    bool repeated_ = false;  // the exchange under way went out more than once
    int64_t first_send_us_ = 0, last_send_us_ = 0;
};

}  // namespace nuv::sim
