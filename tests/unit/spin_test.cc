/*
 * Checks how SpinPolicy turns a setting text into a budget and grants it only shortly after noted
 * traffic, and, on Linux, that the processor count follows the calling thread's affinity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/spin.h"
#include "platform/platform.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace nuv::test {
namespace {

TEST(SpinPolicy, SettingValues) {
    struct Case {
        const char *text;
        bool accepted;
        int32_t budget;  // afterwards
    };
    // The rows share one SpinPolicy and run in order, so a refused text must keep the earlier
    // budget: "75" sets 75, and "1001" still finds 75.
    const Case cases[] = {
        {nullptr, true, SpinPolicy::kDefaultUs}, {"", true, SpinPolicy::kDefaultUs}, {"0", true, 0},
        {"1000", true, 1000},  {"75", true, 75},   {"1001", false, 75},  {"-1", false, 75},
        {"+5", false, 75},     {"abc", false, 75}, {"12x", false, 75},   {" 5", false, 75},
    };
    SpinPolicy spin;
    for (const Case &c : cases) {
        EXPECT_EQ(spin.configure(c.text), c.accepted) << (c.text ? c.text : "(null)");
        EXPECT_EQ(spin.budget(), c.budget) << (c.text ? c.text : "(null)");
    }
}

TEST(SpinPolicy, OnlyWhileTrafficIsRecent) {
    SpinPolicy spin;
    EXPECT_EQ(spin.spin_us(), 0) << "no traffic yet: idle";
    spin.note_traffic();
    EXPECT_EQ(spin.spin_us(), SpinPolicy::kDefaultUs);
    std::this_thread::sleep_for(std::chrono::microseconds(SpinPolicy::kRecentUs + 5000));
    EXPECT_EQ(spin.spin_us(), 0) << "traffic no longer recent";
    spin.note_traffic();
    // Traffic is fresh here and noted again below, so the final 0 comes from the budget, not from
    // expired traffic.
    spin.set_budget(0);
    spin.note_traffic();
    EXPECT_EQ(spin.spin_us(), 0) << "turned off";
}

#if defined(__linux__)
// The library turns its spin off on a lone processor, which it learns from
// the processors it may use (a container's or taskset's share), not from
// how many the machine has.
TEST(SpinPolicy, ProcessorCountFollowsTheAffinity) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int allowed = CPU_COUNT(&all);
    EXPECT_EQ(platform::processor_count(), allowed);
    // With pid 0 sched_setaffinity changes only the calling thread, so a separate thread keeps the
    // narrowed mask away from later tests.
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Processor 0 may lie outside the allowed set, so the first permitted one is taken.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(platform::processor_count(), 1);
    });
    pinned.join();
}
#endif

}  // namespace
}  // namespace nuv::test
