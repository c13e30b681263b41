// The event wait that spins before it blocks: it ends as the plain wait does,
// only sooner for an event set while it spins.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace nuv::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(EventSpin, EndsAsThePlainWait) {
    struct Case {
        const char *name;
        bool set_before;
        int set_after_ms;  // from another thread; -1: never
        int32_t ms, spin_us;
        bool result;
        int at_least_ms;  // the wait lasts at least this long
    };
    const Case cases[] = {
        {"already set", true, -1, 1000, 100, true, 0},
        {"set while spinning", false, 1, 2000, 200000, true, 0},
        {"set after the spin, while blocked", false, 20, 2000, 100, true, 0},
        {"never set: the whole time", false, -1, 30, 100, false, 25},  // timers may end a little early
        {"time 0 only tests, however long the spin", false, -1, 0, 100000, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::Event event(c.set_before);
        std::thread setter;
        if (c.set_after_ms >= 0) {
            setter = std::thread([&event, ms = c.set_after_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                event.set();
            });
        }
        const auto start = Clock::now();
        const bool result = event.wait(c.ms, c.spin_us);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (setter.joinable()) setter.join();
        EXPECT_EQ(result, c.result);
        EXPECT_GE(took, c.at_least_ms);
        if (c.ms == 0) {
            EXPECT_LT(took, 50) << "a spin with time 0";
        }
    }
}

}  // namespace
}  // namespace nuv::test
