/*
 * Checks the table that maps device ids to entries, reached through runtime().table. Entries hang
 * in buckets chosen by the low byte of the id, which walk follows, and an index that grows with
 * the number of entries is tested through find. The first tests pin down chain order, starting
 * values and the special id 0. The later ones race creators against each other and readers against
 * a growing index, where an entry's address must stay the same.
 */
#include <gtest/gtest.h>

#include <atomic>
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
    // The later entry is linked behind the earlier one: 0x105 and 0x205 both end in 0x05, so they
    // share a chain.
    EXPECT_EQ(a->next.load(), b);
    EXPECT_EQ(t.find(0x305), nullptr);
}

TEST_F(DeviceTableTest, NewEntryStartsIdleWithEventsSignalled) {
    DeviceEntry *e = runtime().table.find_or_create(42);
    EXPECT_EQ(e->dev_id, 42u);
    EXPECT_EQ(e->op_state.load(), 0);
    EXPECT_EQ(e->last_seen.load(), 0u);
    EXPECT_EQ(e->device_record.load(), nullptr);
    // One sum covers six counters; it shows that each is zero provided none is negative.
    EXPECT_EQ(e->control_seq + e->status_seq + e->pull_seq + e->cmd_ret_seq + e->record_seq + e->stream_seq, 0);
    EXPECT_TRUE(e->op_event.is_set());
    EXPECT_FALSE(e->record_inbox.made());  // the features' parts come on first use
    EXPECT_FALSE(e->frame_inbox.made());
    // The starting value is not fixed, so only its range is checked.
    EXPECT_GE(e->request_seq.load(), 1);
    EXPECT_LE(e->request_seq.load(), 65536);
    // A second call returns the same record and changes nothing.
    e->op_state = 7;
    EXPECT_EQ(runtime().table.find_or_create(42), e);
    EXPECT_EQ(e->op_state.load(), 7);
}

// An entry for id 0 can be created, but find and walk pass over it. Since 256 also ends in 0x00
// and is created second, walk must step past the 0 entry and not stop there.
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

// Buckets come first: 0x101 and 0x401 are in bucket 1, 0x302 and 0x202 in bucket 2. Within bucket
// 2, 0x302 leads because it was created earlier, although its id is larger.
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
                // Spinning until all eight threads have arrived makes their calls start as close
                // together as possible.
                while (ready.load() < kThreads) {
                }
                // Each round uses a new id with low byte 7 (263, 519, ...), so all rounds add to
                // one chain. Each thread writes its own element, and join makes the results
                // visible.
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
    // Equal pointers alone would not reveal a duplicate left in the chain; the walk would count
    // it.
    EXPECT_EQ(count, 50);
}

TEST_F(DeviceTableTest, IndexGrowsAndKeepsEveryEntry) {
    DeviceTable &t = runtime().table;
    const size_t first = t.index_capacity();
    // Ids sharing their low bits, and a block of consecutive ones.
    std::vector<uint32_t> ids;
    // Shifting by 12 leaves the low 12 bits zero, so these 3000 ids all fall in bucket 0. The
    // largest, 3000 << 12, stays below 0x7000000, so the two groups do not overlap.
    for (uint32_t i = 1; i <= 3000; ++i) ids.push_back(i << 12);
    for (uint32_t i = 1; i <= 3000; ++i) ids.push_back(0x7000000u + i);
    std::vector<DeviceEntry *> made;
    for (uint32_t id : ids) made.push_back(t.find_or_create(id));
    EXPECT_GT(t.index_capacity(), first);
    EXPECT_GE(t.index_capacity(), 2 * ids.size());  // never more than half full
    for (size_t i = 0; i < ids.size(); ++i) {
        // The pointer from creation must still be right after the index has grown, and asking
        // again must not create a second entry.
        ASSERT_EQ(t.find(ids[i]), made[i]) << ids[i];
        ASSERT_EQ(t.find_or_create(ids[i]), made[i]) << ids[i];
    }
    for (uint32_t absent : {1u, 0x7000000u, 0x7000000u + 3001, 3001u << 12, 0xFFFFFFFFu}) EXPECT_EQ(t.find(absent), nullptr);
    size_t walked = 0;
    t.walk([&](DeviceEntry &) {
        ++walked;
        return true;
    });
    EXPECT_EQ(walked, ids.size());
}

TEST_F(DeviceTableTest, ReadersFindEveryPublishedEntryWhileTheIndexGrows) {
    constexpr uint32_t kEntries = 20000;  // several doublings of the index
    constexpr uint32_t kBase = 0x10000;
    DeviceTable &t = runtime().table;
    // Elements are atomic because readers load them while the main thread is still storing.
    std::vector<std::atomic<DeviceEntry *>> made(kEntries);
    std::atomic<uint32_t> published{0};
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            uint32_t k = static_cast<uint32_t>(r) * 7919;
            while (!done.load()) {
                // The count must be read before the lookup: every slot below n was filled before n
                // was published, so a miss is a real error.
                const uint32_t n = published.load();
                if (n == 0) continue;
                k = (k * 1103515245u + 12345u);
                const uint32_t i = k % n;
                // Everything created before the count was read must be found, and as itself.
                if (t.find(kBase + i) != made[i].load()) wrong.fetch_add(1);
                // Not created yet, or just created: null or the entry, never another.
                DeviceEntry *ahead = t.find(kBase + n + (k % 64));
                if (ahead && ahead->dev_id != kBase + n + (k % 64)) wrong.fetch_add(1);
            }
        });
    }
    for (uint32_t i = 0; i < kEntries; ++i) {
        // Store the pointer before raising the count, or a reader could pick an index whose slot
        // is still null and report a false error.
        made[i].store(t.find_or_create(kBase + i));
        published.store(i + 1);
    }
    done.store(true);
    for (auto &th : readers) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (uint32_t i = 0; i < kEntries; ++i) ASSERT_EQ(t.find(kBase + i), made[i].load());
}

}  // namespace
}  // namespace nuv::test
