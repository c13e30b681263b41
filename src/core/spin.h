// How long host threads spin before they block in a wait for a terminal (a
// request's answer, a record). A wake-up on another processor costs 15-25 µs,
// as much as a loopback round trip; an answer that arrives while the waiter
// still spins costs none. The spin is on only while inbound traffic is recent,
// so an idle host never spins, and each spin is bounded by the setting
// NUV_LINK_SPIN_US (microseconds, 0 turns it off), which the link server's
// receiver reads too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nuv {

class SpinPolicy {
public:
    static constexpr int32_t kDefaultUs = 50;
    static constexpr int32_t kMaxUs = 1000;
    // Traffic this recent keeps the spin on.
    static constexpr int64_t kRecentUs = 10000;

    // The setting's text (null or empty: the default). False, with nothing
    // changed, for anything but a whole number of microseconds 0..kMaxUs.
    bool configure(const char *text);
    void set_budget(int32_t us) { budget_us_.store(us < 0 ? 0 : us > kMaxUs ? kMaxUs : us); }
    int32_t budget() const { return budget_us_.load(std::memory_order_relaxed); }

    // An inbound message: called on the link server's threads for each one.
    // Stores only when the mark is stale, so busy receive threads do not all
    // write one cache line per datagram.
    void note_traffic() {
        const int64_t now = now_us();
        if (now - last_traffic_us_.load(std::memory_order_relaxed) > kRefreshUs)
            last_traffic_us_.store(now, std::memory_order_relaxed);
    }
    // The spin for a wait starting now: the budget while traffic is recent, else 0.
    int32_t spin_us() const {
        const int32_t budget = budget_us_.load(std::memory_order_relaxed);
        if (budget == 0) return 0;
        return now_us() - last_traffic_us_.load(std::memory_order_relaxed) < kRecentUs ? budget : 0;
    }

private:
    static constexpr int64_t kRefreshUs = 100;
    static int64_t now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<int32_t> budget_us_{kDefaultUs};
    std::atomic<int64_t> last_traffic_us_{INT64_MIN / 2};  // long ago: idle
};

}  // namespace nuv
