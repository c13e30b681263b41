#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/runtime.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

using DeviceTableTest = UninitialisedTest;

TEST_F(DeviceTableTest, SharedBucketHoldsBothInCreationOrder) {
    DeviceTable &t = runtime().table;
    DeviceEntry *a = t.find_or_create(0x105);
    DeviceEntry *b = t.find_or_create(0x205);  // same low byte
    ASSERT_NE(a, b);
    EXPECT_EQ(t.find(0x105), a);
    EXPECT_EQ(t.find(0x205), b);
    EXPECT_EQ(a->next.load(), b);
    EXPECT_EQ(t.find(0x305), nullptr);
}

TEST_F(DeviceTableTest, NewEntryStartsIdleWithEventsSignalled) {
    DeviceEntry *e = runtime().table.find_or_create(42);
    EXPECT_EQ(e->dev_id, 42u);
    EXPECT_EQ(e->op_state.load(), 0);
    EXPECT_EQ(e->last_seen.load(), 0u);
    EXPECT_EQ(e->device_record.load(), nullptr);
    EXPECT_EQ(e->control_seq + e->status_seq + e->pull_seq + e->cmd_ret_seq + e->record_seq + e->stream_seq, 0);
    EXPECT_TRUE(e->op_event.is_set());
    EXPECT_FALSE(e->record_inbox.made());  // the features' parts come on first use
    EXPECT_FALSE(e->frame_inbox.made());
    EXPECT_GE(e->request_seq.load(), 1);
    EXPECT_LE(e->request_seq.load(), 65536);
    // A second call returns the same record and changes nothing.
    e->op_state = 7;
    EXPECT_EQ(runtime().table.find_or_create(42), e);
    EXPECT_EQ(e->op_state.load(), 7);
}

TEST_F(DeviceTableTest, IdZeroIsNeverFoundNorWalked) {
    DeviceTable &t = runtime().table;
    t.find_or_create(0);
    t.find_or_create(256);  // same bucket as 0
    EXPECT_EQ(t.find(0), nullptr);
    std::vector<uint32_t> seen;
    t.walk([&](DeviceEntry &e) {
        seen.push_back(e.dev_id);
        return true;
    });
    EXPECT_EQ(seen, std::vector<uint32_t>{256});
}

TEST_F(DeviceTableTest, WalkVisitsBucketsInOrderThenCreationOrder) {
    DeviceTable &t = runtime().table;
    for (uint32_t id : {0x302u, 0x101u, 0x202u, 0x001u + 0x400u}) t.find_or_create(id);
    std::vector<uint32_t> seen;
    t.walk([&](DeviceEntry &e) {
        seen.push_back(e.dev_id);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x101, 0x401, 0x302, 0x202}));
}

TEST_F(DeviceTableTest, RacingCreationsOfOneIdGiveOneEntry) {
    constexpr int kThreads = 8;
    for (uint32_t round = 1; round <= 50; ++round) {
        std::vector<DeviceEntry *> got(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                got[i] = runtime().table.find_or_create(round * 256 + 7);
            });
        }
        for (auto &th : threads) th.join();
        for (int i = 1; i < kThreads; ++i) ASSERT_EQ(got[i], got[0]) << "round " << round;
    }
    int count = 0;
    runtime().table.walk([&](DeviceEntry &) {
        ++count;
        return true;
    });
    EXPECT_EQ(count, 50);
}

}  // namespace
}  // namespace nuv::test
