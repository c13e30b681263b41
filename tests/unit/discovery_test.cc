/*
 * Tests device discovery in three layers: filling a DeviceInfo from a raw record, writing that
 * info as a comma-separated line, and the public search calls. The search tests run
 * Tessel_search_go on another thread, feed answers straight into search_callback while it is
 * collecting, and then take results with Tessel_search_get or Tessel_search_get_Ex. Results live
 * in state shared by all these calls, so an answer has to arrive between the start and the end of
 * a search to count.
 */
#include "device/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/connection.h"
#include "device/device_info.h"
#include "device/device_state.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kIp = 0xC0A8010A;  // 192.168.1.10
constexpr std::array<uint8_t, 6> kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The values are chosen to expose conversion mistakes: a negative server id must keep its sign,
// while port 65535 would turn into -1 if its 16 bits were sign-extended.
DeviceRecord sample_record(uint32_t dev_id = 42) {
    DeviceRecord r(dev_id, 3);
    r.ip(kIp)
        .mask(0xFFFFFF00)
        .gateway(0xC0A80101)
        .server_ip(0xC0A80102)
        .server_id(-7)
        .device_port(5010)
        .server_port(65535)
        .mac(kMac)
        .lock_state(2)
        .firmware("V1.2")
        .serial("SN123");
    return r;
}

std::string line_of(const DeviceInfo &info, TimeField time) {
    char out[TESSEL_INFO_TEXT_SIZE];
    // Filling the buffer with non-zero bytes means the length check below fails if the terminator
    // is missing or misplaced.
    std::memset(out, 'x', sizeof out);
    size_t n = write_device_line(info, time, out);
    EXPECT_EQ(n, std::strlen(out));
    return out;
}

TEST(DeviceInfoFill, EveryFieldFromTheRecordByOffset) {
    DeviceRecord r = sample_record();
    // Garbage after the NUL of a text and in bytes the fill does not read.
    r.data()[69] = 'Z';
    r.data()[8] = 0xEE;
    DeviceInfo info;
    // Start from dirty memory, so that a field the fill forgets does not pass as zero by luck.
    std::memset(&info, 0xAB, sizeof info);
    fill_device_info(info, r.data());

    const auto *b = reinterpret_cast<const uint8_t *>(&info);
    EXPECT_EQ(info.dev_id, 42);
    EXPECT_EQ(info.dev_type, 3);
    // Addresses are compared as bytes at fixed offsets, first octet first, which pins both the
    // struct layout and the byte order.
    const uint8_t ip_bytes[4] = {192, 168, 1, 10}, mask_bytes[4] = {255, 255, 255, 0};
    const uint8_t gw_bytes[4] = {192, 168, 1, 1}, ser_bytes[4] = {192, 168, 1, 2};
    EXPECT_EQ(std::memcmp(b + 8, ip_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(b + 12, mask_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(b + 16, gw_bytes, 4), 0);
    EXPECT_EQ(info.dev_port, 5010);
    EXPECT_EQ(std::memcmp(b + 24, ser_bytes, 4), 0);
    EXPECT_EQ(info.ser_port, 65535);  // zero-extended, not sign-extended
    EXPECT_EQ(info.ser_id, -7);
    EXPECT_EQ(std::memcmp(info.dev_mac, kMac.data(), 6), 0);
    // The OR of the two bytes is zero only if both are.
    EXPECT_EQ(info.reserved[0] | info.reserved[1], 0);
    EXPECT_EQ(info.lock_state, 2);
    EXPECT_STREQ(info.dev_ver, "V1.2");
    // "V1.2" and its NUL take bytes 0 to 4; the rest of the field must be cleared as well, so
    // nothing from before the fill shows through.
    for (size_t i = 5; i < 32; ++i) EXPECT_EQ(info.dev_ver[i], 0) << i;
    EXPECT_STREQ(info.dev_sn, "SN123");
    for (char c : info.dev_time) EXPECT_EQ(c, 0);
}

// A text of 32 characters fills its field and leaves no room for a NUL, so the checks build
// strings with an explicit length. Lock state 255 must not come out as -1.
TEST(DeviceInfoFill, HighLockStateAndFullTexts) {
    DeviceRecord r(1);
    r.lock_state(255).firmware(std::string(32, 'v')).serial(std::string(32, 's'));
    DeviceInfo info;
    fill_device_info(info, r.data());
    EXPECT_EQ(info.lock_state, 255);
    EXPECT_EQ(std::string(info.dev_ver, 32), std::string(32, 'v'));
    EXPECT_EQ(std::string(info.dev_sn, 32), std::string(32, 's'));
}

TEST(DeviceInfoFill, NullRecordGivesZeros) {
    DeviceInfo info;
    std::memset(&info, 0xAB, sizeof info);
    fill_device_info(info, nullptr);
    const auto *b = reinterpret_cast<const uint8_t *>(&info);
    for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(b[i], 0) << i;
}

// The line starts with the device type, and the device id does not appear in it. Serial comes
// before firmware version at the end, and kNull puts the word NULL in the time column.
TEST(DeviceLine, MatchesTheFormatByteForByte) {
    DeviceInfo info;
    fill_device_info(info, sample_record().data());
    EXPECT_EQ(line_of(info, TimeField::kNull),
              "3,192.168.1.10,255.255.255.0,192.168.1.1,5010,192.168.1.2,65535,-7,00:11:22:33:44:55,2,NULL,"
              "SN123,V1.2");
}

// With kDeviceTime an empty dev_time gives an empty column, seen as two commas in a row, and not
// the word NULL.
TEST(DeviceLine, DeviceTimeFieldAsStoredOrEmpty) {
    DeviceInfo info;
    fill_device_info(info, sample_record().data());
    EXPECT_EQ(
        line_of(info, TimeField::kDeviceTime),
        "3,192.168.1.10,255.255.255.0,192.168.1.1,5010,192.168.1.2,65535,-7,00:11:22:33:44:55,2,,SN123,V1.2");
    std::strcpy(info.dev_time, "2024-02-29 23:59:58");
    EXPECT_EQ(line_of(info, TimeField::kDeviceTime),
              "3,192.168.1.10,255.255.255.0,192.168.1.1,5010,192.168.1.2,65535,-7,00:11:22:33:44:55,2,"
              "2024-02-29 23:59:58,SN123,V1.2");
}

TEST(DeviceLine, UpperCaseMacAndTextsBoundedByTheirFields) {
    DeviceInfo info{};
    const uint8_t mac[6] = {0xAB, 0xCD, 0xEF, 0x0A, 0xFF, 0x01};
    std::memcpy(info.dev_mac, mac, 6);
    // 32 characters without a NUL in each text field: the next field must not
    // run into the line.
    std::memset(info.dev_ver, 'v', 32);
    std::memset(info.dev_time, 't', 32);
    std::memset(info.dev_sn, 's', 32);
    std::string line = line_of(info, TimeField::kDeviceTime);
    EXPECT_EQ(line, "0,0.0.0.0,0.0.0.0,0.0.0.0,0,0.0.0.0,0,0,AB:CD:EF:0A:FF:01,0," + std::string(32, 't') +
                        "," + std::string(32, 's') + "," + std::string(32, 'v'));
}

TEST(DeviceLine, WidestRecordFitsTheCallersBuffer) {
    DeviceInfo info;
    std::memset(&info, 0xFF, sizeof info);  // addresses 255.255.255.255, no NUL in any text
    // INT32_MIN is the longest int in print, at 11 characters. Five of them, four addresses of 15,
    // the MAC of 17, three texts of 32 and 12 commas make 240 characters, which fits in 255 with
    // the NUL.
    info.dev_type = info.dev_port = info.ser_port = info.ser_id = info.lock_state = INT32_MIN;
    // The 16 extra bytes keep their 'x' unless the writer runs past the size it is meant to
    // respect.
    char out[TESSEL_INFO_TEXT_SIZE + 16];
    std::memset(out, 'x', sizeof out);
    size_t n = write_device_line(info, TimeField::kDeviceTime, out);
    EXPECT_LT(n, static_cast<size_t>(TESSEL_INFO_TEXT_SIZE));
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[TESSEL_INFO_TEXT_SIZE], 'x');  // nothing written past the caller's 255 bytes
    // Not cut: the line ends with the whole version field.
    EXPECT_EQ(std::string(out + n - 32, 32), std::string(32, '\xFF'));
}

TEST(DeviceLine, SmallBufferIsCutAndTerminated) {
    DeviceInfo info;
    fill_device_info(info, sample_record().data());
    char out[8];
    std::memset(out, 'x', sizeof out);
    // The limit counts the terminator: 6 allows five characters and a NUL, and the return value is
    // the length actually written.
    EXPECT_EQ(write_device_line(info, TimeField::kNull, out, 6), 5u);
    EXPECT_STREQ(out, "3,192");
    EXPECT_EQ(out[6], 'x');
    // With a limit of 0 not even a NUL is written, so the '3' from the call before is still there.
    EXPECT_EQ(write_device_line(info, TimeField::kNull, out, 0), 0u);
    EXPECT_EQ(out[0], '3');
}

// Shared helpers for the search tests: one starts a search in the background, one plays a device's
// answer, and one checks that no result is left to take.
class SearchTest : public LibraryTest {
  protected:

    // Starts Tessel_search_go aside and returns once it collects answers.
    // The search counts as running just before it reaches the link server,
    // so this waits for the link server's call too.
    std::future<int32_t> start_search(int32_t timeout) {
        // Count earlier searches first, because a test may start more than one and an old entry
        // must not be mistaken for the new call.
        const size_t before = fake().searches().size();
        auto f = std::async(std::launch::async, [timeout] { return Tessel_search_go(timeout); });
        // Polls for about two seconds at least before giving up, so a search that never starts
        // fails the expectations below and does not loop forever.
        for (int i = 0; i < 2000 && !(search_running() && fake().searches().size() > before); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(search_running());
        EXPECT_GT(fake().searches().size(), before);
        // The future's get() gives the return value of Tessel_search_go, the number of devices
        // collected. As it comes from std::async, destroying it also waits for the search to end.
        return f;
    }
    // Calls the callback directly on the caller's thread, so the answer has been handled by the
    // time this returns.
    int32_t answer(uint32_t dev_id, const DeviceRecord &r, uint32_t ip = kIp) {
        return search_callback(dev_id, r.data(), ip, 0, 0);
    }
    // The outputs are preset to marker values, since a call that finds nothing must leave the id,
    // the type and the info alone.
    void expect_empty() {
        int32_t id = -77, type = -77;
        DeviceInfo info;
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(Tessel_search_get(&id, &type, &info), TESSEL_E_NO_DEVICE);
        EXPECT_EQ(id, -77);
        EXPECT_EQ(type, -77);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(&info)[0], 0x5A);
    }
};

TEST_F(SearchTest, OneResultPerDeviceInArrivalOrder) {
    auto search = start_search(200);
    auto calls = fake().searches();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().port, 3350);
    EXPECT_EQ(calls.back().mode, 0);
    EXPECT_EQ(calls.back().ip, std::nullopt);
    EXPECT_EQ(calls.back().callback, &search_callback);

    // The ids are sent as 5, 3, 9 so that arrival order differs from sorted order. Device 3
    // answers twice with different type and serial, which shows which answer was kept.
    DeviceRecord five = sample_record(5), three = sample_record(3), nine = sample_record(9);
    three.device_type(7);
    DeviceRecord three_again = sample_record(3);
    three_again.serial("LATER");
    EXPECT_EQ(answer(5, five), 0);
    EXPECT_EQ(answer(3, three), 0);
    EXPECT_EQ(answer(3, three_again), 0);  // the first answer stays
    EXPECT_EQ(answer(9, nine), 0);
    EXPECT_EQ(search_callback(4, nullptr, kIp, 0, 0), 0);  // no record: nothing to keep
    // Five calls came in during the search, but the repeat of 3 and the null record add nothing,
    // leaving 3.
    EXPECT_EQ(search.get(), 3);

    // After the search an answer is not collected.
    EXPECT_EQ(answer(11, sample_record(11)), 0);

    const struct {
        int32_t id, type;
        const char *serial;
    } expected[] = {{5, 3, "SN123"}, {3, 7, "SN123"}, {9, 3, "SN123"}};
    for (const auto &want : expected) {
        int32_t id = 0, type = 0;
        DeviceInfo info;
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(Tessel_search_get(&id, &type, &info), TESSEL_OK);
        EXPECT_EQ(id, want.id);
        EXPECT_EQ(type, want.type);
        EXPECT_EQ(info.dev_id, want.id);
        EXPECT_STREQ(info.dev_sn, want.serial);
        DeviceInfo filled;
        DeviceRecord r = sample_record(static_cast<uint32_t>(want.id));
        r.device_type(want.type);
        fill_device_info(filled, r.data());
        // The info was preset to 0x5A, so comparing the whole struct with a fresh fill also
        // catches bytes the call did not write.
        EXPECT_EQ(std::memcmp(&info, &filled, sizeof info), 0);  // all 144 bytes, dev_time zero
    }
    // Empty after three results, which also proves that the late answer from 11 was not kept.
    expect_empty();
    // Nothing is left to take here, yet the code is the one for null pointers, so that check comes
    // before the one for an empty list.
    EXPECT_EQ(Tessel_search_get_Ex(nullptr, nullptr, nullptr), TESSEL_E_TIMEOUT);
}

TEST_F(SearchTest, TextLineTakerAndNullPointers) {
    auto search = start_search(200);
    answer(42, sample_record(42));
    answer(43, sample_record(43));
    EXPECT_EQ(search.get(), 2);

    int32_t id = 0, type = 0;
    DeviceInfo info;
    char line[TESSEL_INFO_TEXT_SIZE];
    // A null pointer gives -2 and takes nothing.
    EXPECT_EQ(Tessel_search_get(nullptr, &type, &info), TESSEL_E_TIMEOUT);
    EXPECT_EQ(Tessel_search_get(&id, nullptr, &info), TESSEL_E_TIMEOUT);
    EXPECT_EQ(Tessel_search_get(&id, &type, nullptr), TESSEL_E_TIMEOUT);
    EXPECT_EQ(Tessel_search_get_Ex(&id, &type, nullptr), TESSEL_E_TIMEOUT);
    std::strcpy(line, "untouched");
    EXPECT_EQ(Tessel_search_get_Ex(nullptr, &type, line), TESSEL_E_TIMEOUT);
    EXPECT_EQ(Tessel_search_get_Ex(&id, nullptr, line), TESSEL_E_TIMEOUT);
    EXPECT_STREQ(line, "untouched");

    // The first success returns 42, the first to answer, so none of the refused calls above used
    // up a result.
    ASSERT_EQ(Tessel_search_get_Ex(&id, &type, line), TESSEL_OK);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(type, 3);
    EXPECT_STREQ(
        line,
        "3,192.168.1.10,255.255.255.0,192.168.1.1,5010,192.168.1.2,65535,-7,00:11:22:33:44:55,2,NULL,SN123,"
        "V1.2");
    // Both getters draw on the same list, and each success removes one result: 43 now, then none.
    ASSERT_EQ(Tessel_search_get_Ex(&id, &type, line), TESSEL_OK);
    EXPECT_EQ(id, 43);
    std::strcpy(line, "untouched");
    EXPECT_EQ(Tessel_search_get_Ex(&id, &type, line), TESSEL_E_NO_DEVICE);
    EXPECT_STREQ(line, "untouched");
}

TEST_F(SearchTest, NextSearchDiscardsUntakenResults) {
    auto first = start_search(200);
    answer(1, sample_record(1));
    answer(2, sample_record(2));
    EXPECT_EQ(first.get(), 2);
    int32_t id = 0, type = 0;
    DeviceInfo info;
    // Takes only one of the two results, so that one is still waiting when the next search begins.
    ASSERT_EQ(Tessel_search_get(&id, &type, &info), TESSEL_OK);
    // Nobody answers the next search: the result left from the first is gone.
    EXPECT_EQ(Tessel_search_go(0), 0);
    expect_empty();
}

TEST_F(SearchTest, ShortTimeOutsStillCollectFor200Ms) {
    // Zero and a negative timeout must both be raised to the minimum; otherwise the answer sent
    // after 50 ms would come too late and the count would be 0.
    for (int32_t timeout : {0, -1}) {
        auto search = start_search(timeout);
        // An answer well after the start is still inside the search.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer(8, sample_record(8));
        EXPECT_EQ(search.get(), 1) << timeout;
    }
}

TEST_F(SearchTest, TakerWaitsForTheRunningSearch) {
    auto search = start_search(200);
    // The taker starts before any device has answered. It must neither return early with "no
    // device" nor miss the answer that comes later.
    auto take = std::async(std::launch::async, [] {
        int32_t id = 0, type = 0;
        DeviceInfo info;
        int32_t r = Tessel_search_get(&id, &type, &info);
        // Folds the result into one number: the id on success, otherwise the error code, which
        // then fails the comparison with 6.
        return r == TESSEL_OK ? id : r;
    });
    // Still blocked after 20 ms, although the search has nothing to give yet.
    EXPECT_EQ(take.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    answer(6, sample_record(6));
    EXPECT_EQ(search.get(), 1);
    EXPECT_EQ(take.get(), 6);
}

TEST_F(SearchTest, ConcurrentAnswersAreAllKeptOnce) {
    constexpr int kThreads = 8, kPerThread = 40;
    auto search = start_search(200);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Every device answers from two threads.
                uint32_t id = static_cast<uint32_t>(1 + ((t / 2) * kPerThread + i));
                answer(id, sample_record(id));
            }
        });
    }
    // All the threads have to finish while the search is still collecting, or the count would fall
    // short of 160.
    for (auto &th : threads) th.join();
    const int32_t count = search.get();
    EXPECT_EQ(count, kThreads / 2 * kPerThread);
    // One element more than the 160 ids, because ids start at 1 and are used directly as the
    // index.
    std::vector<bool> seen(kThreads / 2 * kPerThread + 1, false);
    int32_t id = 0, type = 0, taken = 0;
    DeviceInfo info;
    while (Tessel_search_get(&id, &type, &info) == TESSEL_OK) {
        // These bounds are asserted, not just expected, because the id indexes the vector right
        // below.
        ASSERT_GE(id, 1);
        ASSERT_LT(id, static_cast<int32_t>(seen.size()));
        EXPECT_FALSE(seen[static_cast<size_t>(id)]) << id;
        seen[static_cast<size_t>(id)] = true;
        ++taken;
    }
    EXPECT_EQ(taken, count);
}

TEST_F(SearchTest, AnswerThatCannotBeStoredIsDropped) {
    auto search = start_search(200);
    answer(1, sample_record(1));
    // The flag is set only around the second answer, so that one is lost while those before and
    // after it are stored as usual.
    search_state(runtime()).fail_allocations = true;
    answer(2, sample_record(2));
    search_state(runtime()).fail_allocations = false;
    answer(3, sample_record(3));
    // The count covers stored results only, so the dropped answer from device 2 is not in it.
    EXPECT_EQ(search.get(), 2);
    int32_t id = 0, type = 0;
    DeviceInfo info;
    ASSERT_EQ(Tessel_search_get(&id, &type, &info), TESSEL_OK);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(Tessel_search_get(&id, &type, &info), TESSEL_OK);
    EXPECT_EQ(id, 3);
    expect_empty();
}

}  // namespace
}  // namespace nuv::test
