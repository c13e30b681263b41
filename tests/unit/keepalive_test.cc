/*
 * Checks which silent devices a keepalive pass asks to link again. The tests write address, port
 * and last_seen into table entries, set the test clock and call keepalive_pass() themselves; it
 * returns the number of requests made, and the fake link server lists them in linktos(). That list
 * grows over a whole test, so counts after a second pass include the first. A device is due after
 * 80000 ms of silence, provided both its address and its port are known.
 */
#include "core/keepalive.h"

#include <gtest/gtest.h>

#include "NUV_link_api.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kAddress = 0xC0A8010A;
constexpr uint16_t kPort = 5010;

class KeepaliveTest : public LibraryTest {
  protected:
    // An entry remembered by a connect, last heard from at last_seen.
    DeviceEntry &remembered(uint32_t dev_id, uint32_t last_seen, uint32_t ip = kAddress,
                            uint16_t port = kPort) {
        // Writes straight into the table without linking, so linktos() stays empty until a pass
        // runs.
        DeviceEntry &e = *runtime().table.find_or_create(dev_id);
        e.last_seen = last_seen;
        e.relink_ip = ip;
        e.relink_port = port;
        return e;
    }
};

struct SilenceCase {
    const char *name;
    uint32_t last_seen, now;
    bool relinked;
};

// Adds only the parameter interface, because the fixture already derives from ::testing::Test and
// TestWithParam would bring in a second copy.
class SilenceTest : public KeepaliveTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, RelinksAfter80SecondsOfSilence) {
    const SilenceCase &c = GetParam();
    remembered(21, c.last_seen);
    TestClock::set(c.now);
    EXPECT_EQ(keepalive_pass(), c.relinked ? 1 : 0);
    auto calls = fake().linktos();
    ASSERT_EQ(calls.size(), c.relinked ? 1u : 0u);
    if (c.relinked) {
        EXPECT_EQ(calls[0].dev_id, 21u);
        EXPECT_EQ(calls[0].ip, kAddress);
        EXPECT_EQ(calls[0].port, kPort);
    }
}

// Silence is the unsigned 32-bit difference now - last_seen, which survives a wrap of the tick
// count: 0xFFFFF000 + 80000 wraps to 75904, and subtracting 0xFFFFF000 gives 80000 again.
// LongSilent has a difference above 2^31, which a signed comparison would take for negative.
const SilenceCase kSilenceCases[] = {
    {"Exactly80000", 5000, 85000, true},
    {"Just79999", 5000, 84999, false},
    {"LongSilent", 5000, 4000000000u, true},
    {"HeardJustNow", 5000, 5000, false},
    {"Exactly80000AcrossWrap", 0xFFFFF000u, 0xFFFFF000u + 80000u, true},
    {"Just79999AcrossWrap", 0xFFFFF000u, 0xFFFFF000u + 79999u, false},
    // A cleared last_seen counts as heard at tick 0.
    {"ClearedEarlyInTheTickCount", 0, 79999, false},
    {"ClearedLater", 0, 80000, true},
};

INSTANTIATE_TEST_SUITE_P(Keepalive, SilenceTest, ::testing::ValuesIn(kSilenceCases),
                         [](const ::testing::TestParamInfo<SilenceCase> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(KeepaliveTest, NeedsBothAddressAndPort) {
    // All three have been silent for 200000 ms, so only the missing address or port can hold them
    // back.
    remembered(1, 0, 0, kPort);
    remembered(2, 0, kAddress, 0);
    remembered(3, 0, 0, 0);
    TestClock::set(200000);
    EXPECT_EQ(keepalive_pass(), 0);
    EXPECT_TRUE(fake().linktos().empty());
}

TEST_F(KeepaliveTest, VisitsBucketsInOrderAndAsksAgainEveryPass) {
    // 257 and 1 share bucket 1 (257 first), 2 is in bucket 2; 3 is not silent.
    remembered(2, 0, 0x0A000002, 2);
    // Within a bucket the entry created first is visited first; swapping this line with the next
    // would change the expected order to 1, 257, 2.
    remembered(257, 0, 0x0A000101, 257);
    remembered(1, 0, 0x0A000001, 1);
    TestClock::set(100000);
    // Silent for only 1000 ms, so it adds nothing to the count of 3.
    remembered(3, 99000);
    EXPECT_EQ(keepalive_pass(), 3);
    // No link report came: the next pass asks again.
    EXPECT_EQ(keepalive_pass(), 3);
    auto calls = fake().linktos();
    ASSERT_EQ(calls.size(), 6u);
    const uint32_t order[] = {257, 1, 2, 257, 1, 2};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].dev_id, order[i]) << i;
        EXPECT_EQ(calls[i].ip, calls[i].dev_id == 2   ? 0x0A000002u
                               : calls[i].dev_id == 1 ? 0x0A000001u
                                                      : 0x0A000101u);
        // Each port was set equal to its device id, so a request that mixed up two entries would
        // show here.
        EXPECT_EQ(calls[i].port, calls[i].dev_id);
    }
}

TEST_F(KeepaliveTest, LinkReportStopsTheRelinking) {
    FakeTerminal t(9);
    remembered(9, 1000);
    // 81000 - 1000 is exactly 80000, so the device is just due.
    TestClock::set(81000);
    EXPECT_EQ(keepalive_pass(), 1);
    t.link();  // stamps last_seen with 81000
    EXPECT_EQ(keepalive_pass(), 0);
    // The clock now reads 161000, which is 80000 after the link report: silence is counted anew
    // from there.
    TestClock::advance(80000);
    EXPECT_EQ(keepalive_pass(), 1);
}

TEST_F(KeepaliveTest, DisconnectStopsTheRelinking) {
    remembered(11, 1000);
    TestClock::set(200000);
    EXPECT_EQ(keepalive_pass(), 1);
    // The device is still silent after this call; what ends the relinking is the disconnect, so
    // the single request comes from the first pass.
    EXPECT_EQ(Tessel_disconnect_dev(11), 0);
    EXPECT_EQ(keepalive_pass(), 0);
    EXPECT_EQ(fake().linktos().size(), 1u);
}

TEST_F(KeepaliveTest, NoipConnectIsNeverRelinked) {
    // Linked by id only: nothing remembered, so never relinked however silent.
    fake().set_linkto_responder([](const LinktoCall &c) {
        // Static, so that the data pointer stays valid after the responder returns. It is built
        // once, with the id of the first call, which is enough for the one device here.
        static DeviceRecord record(c.dev_id);
        FakeLinkServer::instance().link(c.dev_id, record.data());
    });
    ASSERT_EQ(Tessel_connect_noip(12, kPort, 100), 12);
    fake().drain();
    // Connecting makes link requests of its own, so the later count is compared with this one and
    // not with 0.
    const size_t after_connect = fake().linktos().size();
    TestClock::advance(1000000);
    EXPECT_EQ(keepalive_pass(), 0);
    EXPECT_EQ(fake().linktos().size(), after_connect);
}

}  // namespace
}  // namespace nuv::test
