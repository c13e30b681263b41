#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/op_state.h"
#include "core/request.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kExampleTime = 0x412CDB5Eu;  // 2016-04-22 13:45:30

// A type 1 status message: counts at 44 and 48, device time at 52.
Bytes status_message(int32_t records, int32_t files, uint32_t device_time) {
    return Msg(1, 56).i32(44, records).i32(48, files).u32(52, device_time);
}

class StatusTest : public LibraryTest {
  protected:
    DeviceEntry &entry(uint32_t id) { return *runtime().table.find(id); }

    // A terminal whose record carries one value in every field DeviceInfo takes.
    FakeTerminal &described_terminal(uint32_t id) {
        FakeTerminal &t = linked_terminal(id, 7);
        t.record()
            .ip(0xC0A8010Au)       // 192.168.1.10
            .mask(0xFFFFFF00u)     // 255.255.255.0
            .gateway(0xC0A80101u)  // 192.168.1.1
            .server_ip(0x0A000002u)
            .server_id(-5)
            .device_port(5005)
            .server_port(65535)
            .mac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})
            .lock_state(200)
            .firmware("V2.1")
            .serial("SN-0042");
        return t;
    }

    // Answers every status request with a type 1 message carrying the time.
    void answer_status_with(FakeTerminal &t, uint32_t device_time) {
        fake().set_responder([&t, device_time](const SentMessage &m) {
            if (m.type() == 7) t.send(status_message(-1, -1, device_time));
        });
    }
};

TEST_F(StatusTest, TypeOneStatusFields) {
    FakeTerminal &t = linked_terminal(21);
    DeviceEntry &e = entry(21);
    struct Case {
        const char *name;
        Bytes message;
        int32_t state_before;
        int32_t records, files;  // expected afterwards
        uint32_t device_time;
        int32_t state_after;
    } cases[] = {
        {"counts_stored", status_message(5, 6, 0), kOpIdle, 5, 6, 0, kOpIdle},
        {"negative_counts_leave_values", status_message(-1, -1, 0), kOpIdle, 5, 6, 0, kOpIdle},
        {"zero_counts_stored", status_message(0, 0, 0), kOpIdle, 0, 0, 0, kOpIdle},
        {"time_settles_status_query", status_message(-1, 9, kExampleTime), kOpStatusQuery, 0, 9, kExampleTime,
         kOpIdle},
        {"zero_time_does_not_settle", status_message(1, 1, 0), kOpStatusQuery, 1, 1, kExampleTime,
         kOpStatusQuery},
        {"time_leaves_other_request_alone", status_message(-1, -1, 0x11), kOpCommand, 1, 1, 0x11, kOpCommand},
        // 48 bytes hold only the records count; the rest is not read.
        {"short_message_applies_what_it_covers", Msg(1, 48).i32(44, 3).bytes(), kOpStatusQuery, 3, 1, 0x11,
         kOpStatusQuery},
        {"header_only", Msg(1, 8).bytes(), kOpIdle, 3, 1, 0x11, kOpIdle},
    };
    for (const auto &c : cases) {
        e.op_state = c.state_before;
        e.op_event.reset();
        t.send(c.message);
        EXPECT_EQ(e.remain_record.load(), c.records) << c.name;
        EXPECT_EQ(e.remain_file.load(), c.files) << c.name;
        EXPECT_EQ(e.device_time.load(), c.device_time) << c.name;
        EXPECT_EQ(e.op_state.load(), c.state_after) << c.name;
        EXPECT_EQ(e.op_event.is_set(), c.state_before != c.state_after) << c.name;
    }
    // Type 2 stores whatever it carries, negative values included.
    t.send(Msg(2, 12).i32(4, -1).i32(8, -1));
    EXPECT_EQ(e.remain_record.load(), -1);
    EXPECT_EQ(e.remain_file.load(), -1);
}

TEST_F(StatusTest, OnlineWhileSeenWithinEightySeconds) {
    linked_terminal(22);
    struct Case {
        uint32_t last_seen, now;
        int32_t online;
    } cases[] = {
        {1000, 1000 + 79999, 1},
        {1000, 1000 + 80000, 0},
        {1000, 1000 + 200000, 0},
        {0xFFFFFF00u, 0x100u, 1},                // across the tick wrap
        {0xFFFFFF00u, 0xFFFFFF00u + 80000u, 0},  // wrapped and silent too long
    };
    for (const auto &c : cases) {
        entry(22).last_seen = c.last_seen;
        TestClock::set(c.now);
        EXPECT_EQ(Tessel_get_online(22, 0, nullptr, 0), c.online) << c.last_seen << " -> " << c.now;
        EXPECT_EQ(Tessel_get_onlineEx(22, 0, nullptr, 0), c.online);
    }
    EXPECT_EQ(fake().sent_count(), 0u);  // mode 0 never asks the terminal
}

TEST_F(StatusTest, NoEntryGivesMinusOne) {
    char line[TESSEL_INFO_TEXT_SIZE] = "kept";
    DeviceInfo info;
    std::memset(&info, 0x5A, sizeof info);
    int32_t r = 7;
    for (int32_t id : {0, 404}) {
        EXPECT_EQ(Tessel_get_online(id, 0, &info, 0), -1);
        EXPECT_EQ(Tessel_get_online(id, 1, &info, 0), -1);
        EXPECT_EQ(Tessel_get_onlineEx(id, 1, line, 0), -1);
        EXPECT_EQ(Tessel_get_remain(id, &r, &r), -1);
    }
    EXPECT_EQ(info.dev_id, 0x5A5A5A5A);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(fake().sent_count(), 0u);
}

TEST_F(StatusTest, AskedTerminalAnswersWithItsTime) {
    FakeTerminal &t = described_terminal(23);
    answer_status_with(t, kExampleTime);
    DeviceInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(Tessel_get_online(23, 1, &info, 2000), 1);
    auto requests = fake().sent_of_type(23, 7);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, (Bytes{7, 0, 2}));
    EXPECT_EQ(entry(23).op_state.load(), kOpIdle);

    EXPECT_EQ(info.dev_id, 23);
    EXPECT_EQ(info.dev_type, 7);
    const auto bytes = [](const uint32_t &field) {
        Bytes b(4);
        std::memcpy(b.data(), &field, 4);
        return b;
    };
    EXPECT_EQ(bytes(info.ip), (Bytes{192, 168, 1, 10}));  // network order
    EXPECT_EQ(bytes(info.mask), (Bytes{255, 255, 255, 0}));
    EXPECT_EQ(bytes(info.gateway), (Bytes{192, 168, 1, 1}));
    EXPECT_EQ(bytes(info.ser_ip), (Bytes{10, 0, 0, 2}));
    EXPECT_EQ(info.dev_port, 5005);
    EXPECT_EQ(info.ser_port, 65535);  // zero-extended
    EXPECT_EQ(info.ser_id, -5);
    EXPECT_EQ(Bytes(info.dev_mac, info.dev_mac + 6), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(info.reserved[0] | info.reserved[1], 0);
    EXPECT_EQ(info.lock_state, 200);
    EXPECT_STREQ(info.dev_ver, "V2.1");
    EXPECT_STREQ(info.dev_time, "2016-04-22 13:45:30");
    EXPECT_STREQ(info.dev_sn, "SN-0042");
    // Every byte after the text's NUL is zero.
    for (size_t i = std::strlen(info.dev_time) + 1; i < sizeof info.dev_time; ++i)
        ASSERT_EQ(info.dev_time[i], 0);
}

TEST_F(StatusTest, SilentTerminalIsAskedTwiceAndStillDescribed) {
    described_terminal(24);
    DeviceInfo info;
    std::memset(&info, 0x5A, sizeof info);
    for (int32_t timeout : {0, 1, 20}) {
        const size_t before = fake().sent_of_type(24, 7).size();
        EXPECT_EQ(Tessel_get_online(24, 1, &info, timeout), 0) << timeout;
        EXPECT_EQ(fake().sent_of_type(24, 7).size(), before + 2) << timeout;
    }
    EXPECT_EQ(info.dev_id, 24);
    EXPECT_STREQ(info.dev_sn, "SN-0042");
    EXPECT_STREQ(info.dev_time, "");  // no time ever reported
    EXPECT_EQ(entry(24).op_state.load(), kOpStatusQuery);
}

TEST_F(StatusTest, EntryWithoutRecordLeavesInfoUntouched) {
    runtime().table.find_or_create(25);  // a connect in progress: never linked
    DeviceInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(Tessel_get_online(25, 1, &info, 0), 0);
    EXPECT_EQ(info.dev_id, 0x5A5A5A5A);
    char line[TESSEL_INFO_TEXT_SIZE] = "junk";
    EXPECT_EQ(Tessel_get_onlineEx(25, 0, line, 0), 0);
    EXPECT_STREQ(line, "");
}

TEST_F(StatusTest, ClearedLastSeenIsOfflineEvenEarlyInTheTickCount) {
    // A connect or disconnect clears last_seen to 0; that must not read as
    // "heard 1 s ago" while the tick count itself is still small.
    linked_terminal(29);
    entry(29).last_seen = 0;
    for (uint32_t now : {1000u, 79999u, 80000u, 0xFFFFFFFFu}) {
        TestClock::set(now);
        EXPECT_EQ(Tessel_get_online(29, 0, nullptr, 0), 0) << now;
    }
    EXPECT_EQ(Tessel_select_dev(1, 1), 0);
    EXPECT_EQ(Tessel_select_dev(1, 0), 0);
    EXPECT_EQ(Tessel_select_dev(2, 1), 0);
    EXPECT_EQ(Tessel_select_dev(2, 0), 29);
}

TEST_F(StatusTest, TextLineOfAnOnlineTerminal) {
    FakeTerminal &t = described_terminal(26);
    char line[TESSEL_INFO_TEXT_SIZE];
    std::memset(line, 'x', sizeof line);
    EXPECT_EQ(Tessel_get_onlineEx(26, 0, line, 0), 1);
    EXPECT_STREQ(line,
                 "7,192.168.1.10,255.255.255.0,192.168.1.1,5005,10.0.0.2,65535,-5,00:11:22:33:44:55,200,,SN-"
                 "0042,V2.1");

    answer_status_with(t, kExampleTime);
    EXPECT_EQ(Tessel_get_onlineEx(26, 1, line, 2000), 1);
    EXPECT_STREQ(line,
                 "7,192.168.1.10,255.255.255.0,192.168.1.1,5005,10.0.0.2,65535,-5,00:11:22:33:44:55,200,"
                 "2016-04-22 13:45:30,SN-0042,V2.1");

    // Offline: the status comes back and the text is emptied.
    TestClock::advance(80000);
    EXPECT_EQ(Tessel_get_onlineEx(26, 0, line, 0), 0);
    EXPECT_STREQ(line, "");
}

TEST_F(StatusTest, TextLineTakesFullWidthTexts) {
    FakeTerminal &t = described_terminal(27);
    t.record().firmware(std::string(32, 'v')).serial(std::string(32, 's'));
    entry(27).device_time = kExampleTime;
    char line[TESSEL_INFO_TEXT_SIZE];
    EXPECT_EQ(Tessel_get_onlineEx(27, 0, line, 0), 1);
    const std::string s = line;
    EXPECT_NE(s.find(",2016-04-22 13:45:30," + std::string(32, 's') + "," + std::string(32, 'v')),
              std::string::npos)
        << s;
    EXPECT_EQ(s.substr(s.size() - 33), "," + std::string(32, 'v'));  // no byte past the 32-byte field
}

TEST_F(StatusTest, RemainingCounts) {
    FakeTerminal &t = linked_terminal(28);
    t.send(status_message(12, 34, 0));
    int32_t records = -9, files = -9;
    EXPECT_EQ(Tessel_get_remain(28, &records, &files), 0);
    EXPECT_EQ(records, 12);
    EXPECT_EQ(files, 34);
    records = files = -9;
    EXPECT_EQ(Tessel_get_remain(28, nullptr, &files), 0);
    EXPECT_EQ(files, 34);
    EXPECT_EQ(Tessel_get_remain(28, &records, nullptr), 0);
    EXPECT_EQ(records, 12);
    EXPECT_EQ(Tessel_get_remain(28, nullptr, nullptr), 0);
}

TEST_F(StatusTest, WaitOnlineReportsEachNewDeviceOnce) {
    linked_terminal(31);
    linked_terminal(30);
    std::set<int32_t> seen;
    for (int i = 0; i < 2; ++i) {
        int32_t id = 0;
        ASSERT_EQ(Tessel_get_wait_online(&id, 0), 0);
        seen.insert(id);
    }
    EXPECT_EQ(seen, (std::set<int32_t>{30, 31}));
    int32_t id = -7;
    EXPECT_EQ(Tessel_get_wait_online(&id, 20), -2);
    EXPECT_EQ(id, -7);
    // A null pointer reports nothing and keeps the device for the next call.
    linked_terminal(32);
    EXPECT_EQ(Tessel_get_wait_online(nullptr, 0), -2);
    EXPECT_EQ(Tessel_get_wait_online(&id, 0), 0);
    EXPECT_EQ(id, 32);
}

// Devices come out in the table's walk order, whatever order they linked in,
// and one that links again after it was taken comes out again in its place.
TEST_F(StatusTest, WaitOnlineReportsInTableOrder) {
    // Buckets by dev_id % 256, each in creation order: 3 -> [3]; 5 -> [261, 5, 517]; 44 -> [300].
    std::map<uint32_t, FakeTerminal *> terms;
    for (uint32_t id : {261u, 300u, 5u, 3u, 517u}) terms[id] = &linked_terminal(id);
    std::vector<int32_t> order;
    for (int32_t id = 0; Tessel_get_wait_online(&id, 0) == 0;) order.push_back(id);
    EXPECT_EQ(order, (std::vector<int32_t>{3, 261, 5, 517, 300}));
    terms[300]->link();
    terms[5]->link();
    order.clear();
    for (int32_t id = 0; Tessel_get_wait_online(&id, 0) == 0;) order.push_back(id);
    EXPECT_EQ(order, (std::vector<int32_t>{5, 300}));
}

TEST_F(StatusTest, WaitOnlineWakesForALinkDuringTheWait) {
    FakeTerminal &t = linked_terminal(33);
    int32_t id = 0;
    ASSERT_EQ(Tessel_get_wait_online(&id, 0), 0);  // the first link is taken
    std::thread linker([&] {
        platform::sleep_ms(20);
        t.link();  // linked again: reported again
    });
    id = 0;
    EXPECT_EQ(Tessel_get_wait_online(&id, 5000), 0);
    EXPECT_EQ(id, 33);
    linker.join();
    // Several link reports before a call count once.
    t.link();
    t.link();
    EXPECT_EQ(Tessel_get_wait_online(&id, 0), 0);
    EXPECT_EQ(Tessel_get_wait_online(&id, 0), -2);
}

TEST_F(StatusTest, SelectDevWalksTheTableOnce) {
    // Buckets by dev_id % 256, each in link order: 3 -> [3]; 5 -> [261, 5, 517]; 44 -> [300].
    for (uint32_t id : {261u, 300u, 5u, 3u, 517u}) linked_terminal(id);
    TestClock::advance(80000);                                                    // everyone offline ...
    for (uint32_t id : {261u, 3u, 300u}) entry(id).last_seen = TestClock::now();  // ... but these
    struct Case {
        int32_t mode;
        std::vector<int32_t> order;
    } cases[] = {
        {1, {3, 261, 300}},
        {2, {5, 517}},
        {3, {}},
        {0, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Tessel_select_dev(c.mode, 1), 0) << c.mode;  // a restart returns 0 itself
        std::vector<int32_t> got;
        for (int i = 0; i < 10; ++i) {
            int32_t id = Tessel_select_dev(c.mode, 0);
            if (id == 0) break;
            got.push_back(id);
        }
        EXPECT_EQ(got, c.order) << c.mode;
        // Exhausted: stays at 0, even when a device turns matching.
        entry(5).last_seen = TestClock::now();  // online now
        entry(3).last_seen = 0;                 // offline now
        EXPECT_EQ(Tessel_select_dev(c.mode, 0), 0) << c.mode;
        EXPECT_EQ(Tessel_select_dev(c.mode, 0), 0) << c.mode;
        entry(5).last_seen = 0;
        entry(3).last_seen = TestClock::now();
    }
    // After a restart the walk sees the table as it is now.
    entry(5).last_seen = TestClock::now();
    Tessel_select_dev(1, 1);
    EXPECT_EQ(Tessel_select_dev(1, 0), 3);
    EXPECT_EQ(Tessel_select_dev(1, 0), 261);
    EXPECT_EQ(Tessel_select_dev(1, 0), 5);
    EXPECT_EQ(Tessel_select_dev(1, 0), 300);
    EXPECT_EQ(Tessel_select_dev(1, 0), 0);
}

TEST_F(StatusTest, SelectDevResumesAfterTheLastReturnedEntry) {
    // A device linked behind the cursor's entry in the same bucket is still reached.
    linked_terminal(9);
    Tessel_select_dev(1, 1);
    EXPECT_EQ(Tessel_select_dev(1, 0), 9);
    linked_terminal(265);  // bucket 9, after 9
    linked_terminal(1);    // bucket 1, already passed
    EXPECT_EQ(Tessel_select_dev(1, 0), 265);
    EXPECT_EQ(Tessel_select_dev(1, 0), 0);
}

}  // namespace
}  // namespace nuv::test
