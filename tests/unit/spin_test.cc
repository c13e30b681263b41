#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/spin.h"

namespace nuv::test {
namespace {

TEST(SpinPolicy, SettingValues) {
    struct Case {
        const char *text;
        bool accepted;
        int32_t budget;  // afterwards
    };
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
    spin.set_budget(0);
    spin.note_traffic();
    EXPECT_EQ(spin.spin_us(), 0) << "turned off";
}

}  // namespace
}  // namespace nuv::test
