// Tessel_select_record and Tessel_select_frame pick from a queue of ready
// entries; the dev_id each call returns must be the one the round-robin walk
// of the device table gives. The walk is kept here as the reference: a cursor
// at a bucket head or an entry, moved one position at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/online.h"
#include "push/frame_inbox.h"
#include "push/record_inbox.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr int32_t kTypeA = 1;  // kind 1 records reach the host

// The walk's position: the head of a bucket or one entry.
class WalkCursor {
public:
    DeviceEntry *following(const DeviceTable &table) const {
        return entry_ ? entry_->next.load() : table.bucket_head(bucket_);
    }
    void advance(const DeviceTable &table) {
        if (DeviceEntry *next = following(table)) {
            entry_ = next;
            return;
        }
        entry_ = nullptr;
        bucket_ = (bucket_ + 1) % DeviceTable::kBuckets;
    }
    bool operator==(const WalkCursor &) const = default;

private:
    int bucket_ = 0;
    DeviceEntry *entry_ = nullptr;
};

// The select of the walk with timeout 0: the dev_id found, or 0.
template <typename Eligible>
int32_t walk_select(const DeviceTable &table, WalkCursor &cursor, Eligible eligible) {
    const WalkCursor start = cursor;
    cursor.advance(table);
    for (;;) {
        DeviceEntry *entry = cursor.following(table);
        if (entry && entry->dev_id != 0 && eligible(*entry) && is_online(*entry))
            return static_cast<int32_t>(entry->dev_id);
        if (cursor == start) return 0;
        cursor.advance(table);
    }
}

bool record_pending(const DeviceEntry &e) {
    const RecordInbox *inbox = e.record_inbox.peek();
    return inbox && inbox->pending.load() == 1;
}
bool frame_parked(const DeviceEntry &e) {
    const FrameInbox *inbox = e.frame_inbox.peek();
    return inbox && inbox->ready.load() == 1;
}

Bytes record_msg(uint32_t number) {
    return Msg(12, 8).u8(2, 1).u8(3, 0).u32(4, number).text(8, "r");
}
Bytes frame_start(uint16_t token) {
    return Msg(13, 16).u8(2, 1).u8(3, 1).u16(10, token).u8(12, 10).text(16, "text:a/b.jpg");
}

class SelectOrderTest : public LibraryTest {
protected:
    int32_t select_record() {
        int32_t id = -1;
        const int32_t rc = Tessel_select_record(&id, 0);
        EXPECT_EQ(rc == TESSEL_OK, id != 0);
        return id;
    }
    int32_t select_frame() {
        int32_t id = -1;
        const int32_t rc = Tessel_select_frame(&id, 0);
        EXPECT_EQ(rc == TESSEL_OK, id != 0);
        return id;
    }
    bool take_record(uint32_t id) {
        int32_t type = 0;
        char line[TESSEL_REPLY_TEXT_SIZE + 16];
        return Tessel_get_record(static_cast<int32_t>(id), &type, line, 0) == TESSEL_OK;
    }
};

struct Scenario {
    const char *name;
    std::vector<uint32_t> linked;   // in link order: the order within a bucket
    std::vector<uint32_t> records;  // terminals holding a record throughout
    std::vector<int32_t> expected;  // successive selects
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// Buckets are dev_id modulo 256; from load the walk starts at the head of
// bucket 0, so that bucket's first entry is looked at last.
const Scenario kScenarios[] = {
    {"two buckets, one entry each", {5, 3}, {5, 3}, {3, 5, 3, 5}},
    {"first of bucket 0 comes last from load", {256, 512, 1}, {256, 512, 1}, {512, 1, 256, 512, 1, 256}},
    {"only the entries with a record", {1, 2, 3, 4}, {4, 2}, {2, 4, 2, 4}},
    {"one terminal over and over", {7}, {7}, {7, 7, 7}},
    {"bucket 255 wraps to bucket 0", {255, 511, 256}, {255, 511, 256}, {255, 511, 256, 255, 511, 256}},
    {"a chain of three in one bucket", {9, 265, 521, 10}, {521, 9, 10}, {9, 521, 10, 9, 521, 10}},
    {"nothing pending", {1, 2}, {}, {0, 0}},
};

class SelectScenario : public SelectOrderTest, public testing::WithParamInterface<Scenario> {};

TEST_P(SelectScenario, RecordsFollowTheWalk) {
    const Scenario &s = GetParam();
    for (uint32_t id : s.linked) linked_terminal(id, kTypeA);
    uint32_t number = 0;
    for (uint32_t id : s.records)
        for (auto &t : terminals_)
            if (t->dev_id() == id) t->send(record_msg(++number));
    WalkCursor walk;
    std::vector<int32_t> got, walked;
    for (size_t i = 0; i < s.expected.size(); ++i) {
        got.push_back(select_record());
        walked.push_back(walk_select(runtime().table, walk, record_pending));
    }
    EXPECT_EQ(got, s.expected);
    EXPECT_EQ(walked, s.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SelectScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario> &param) {
                             std::string name;
                             for (const char *c = param.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(SelectOrderTest, FramesFollowTheWalk) {
    // 258 and 2 share bucket 2, linked in that order.
    for (uint32_t id : {258u, 2u, 3u}) linked_terminal(id, kTypeA);
    uint16_t token = 0;
    for (auto &t : terminals_) t->send(frame_start(++token));
    WalkCursor walk;
    for (int i = 0; i < 7; ++i) {
        const int32_t want = walk_select(runtime().table, walk, frame_parked);
        ASSERT_NE(want, 0);
        EXPECT_EQ(select_frame(), want) << "select " << i;
    }
}

// Random changes to the table, the records and the clock between selects;
// every select must return what the walk returns from the same state.
TEST_F(SelectOrderTest, RandomisedAgainstTheWalk) {
    TestClock::set(100000);
    std::mt19937 rng(20261224);
    // A few buckets with long chains and many with one entry.
    std::vector<uint32_t> pool;
    for (uint32_t b : {0u, 1u, 7u, 255u})
        for (uint32_t k = 0; k < 6; ++k) pool.push_back(b + 256 * k);
    for (uint32_t b = 20; b < 60; b += 3) pool.push_back(b);
    for (uint32_t k = 0; k < 150; ++k) pool.push_back(3 + 256 * k);  // a chain longer than 64 and 128
    pool.erase(std::remove(pool.begin(), pool.end(), 0u), pool.end());  // 0 names no entry
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<FakeTerminal *> linked;
    size_t next_to_link = 0;
    uint32_t number = 0;
    WalkCursor walk;
    int found = 0;
    auto pick = [&] { return linked[std::uniform_int_distribution<size_t>(0, linked.size() - 1)(rng)]; };
    for (int step = 0; step < 8000; ++step) {
        const int op = std::uniform_int_distribution<int>(0, 9)(rng);
        if ((op == 0 || linked.size() < pool.size() / 2) && next_to_link < pool.size()) {
            linked.push_back(&linked_terminal(pool[next_to_link++], kTypeA));
        } else if (op <= 3 && !linked.empty()) {
            pick()->send(record_msg(++number));
        } else if (op == 4 && !linked.empty()) {
            take_record(pick()->dev_id());
        } else if (op == 5) {
            // Time passes; some terminals speak (a type the library ignores
            // only stamps last_seen), the others may fall silent.
            TestClock::advance(std::uniform_int_distribution<uint32_t>(1000, 50000)(rng));
            for (FakeTerminal *t : linked)
                if (rng() % 2) t->send(Msg(3, 8));
        } else {
            const int32_t want = walk_select(runtime().table, walk, record_pending);
            const int32_t got = select_record();
            ASSERT_EQ(got, want) << "step " << step;
            if (got != 0) {
                ++found;
                if (rng() % 2) take_record(static_cast<uint32_t>(got));
            }
        }
    }
    EXPECT_GT(found, 500);  // the comparison covered selects that found something
}

}  // namespace
}  // namespace nuv::test
