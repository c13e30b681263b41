/*
 * Tests the IPv4 text parser, connecting by address and by id, and disconnecting, all against the
 * fake link server. The connect calls block, so the network's side is prepared first: helper
 * threads answer a chosen search, and a responder reports the link at a chosen linkto. Afterwards
 * the tests compare the result with the recorded searches, kills and linktos and with the device
 * entry. Where they read what the fake's worker produced, they call drain() first.
 */
#include "device/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "NUV_link_api.h"
#include "core/op_state.h"
#include "device/device_state.h"
#include "device/discovery.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kAddress = 0xC0A8010A;  // 192.168.1.10
constexpr uint32_t kDev = 31;

TEST(ParseIpv4Text, KeepsItsQuirks) {
    const struct {
        const char *text;
        uint32_t address;
    } cases[] = {
        {"192.168.1.10", 0xC0A8010A},
        {" 192.168.1.10", 0xC0A8010A},
        {"192.168.1.10 ", 0xC0A8010A},
        {"192. 168.  1. 10", 0xC0A8010A},
        {"192.168.1.300", 0xC0A8012C},  // 300 overlaps the part before it
        {"1.256.0.1", 0x01000001},      // 256 << 16 lands on the first part's bit
        {"192.168.1", 0},
        {"", 0},
        {nullptr, 0},
        {"1.2.3.", 0x01020300},  // a part without digits is 0
        {"a.b.c.d", 0},
        {"-1.2.3.4", 0x00020304},  // no sign
        {"1.2.3.4.5", 0x01020304},
        {"10x.0y.0.1z", 0x0A000001},
        {"4294967306.0.0.1",
         0x0A000001},  // the part wraps in 32 bits, then only its low byte survives the shift
    };
    for (const auto &c : cases) EXPECT_EQ(parse_ipv4_text(c.text), c.address) << (c.text ? c.text : "(null)");
}

class ConnectTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        record_ = DeviceRecord(kDev);
        // Taken after the base SetUp, so that search numbers in the tests start at 1 with the
        // first search the test itself causes.
        init_searches_ = fake().searches().size();  // Tessel_init's own call
    }
    void TearDown() override {
        // The helpers use the fake and record_, so they must end before the base class tears the
        // library down. Each join ends, since a helper whose search never comes gives up after
        // about 2 s. Destroying a thread that was not joined would end the whole test program.
        for (auto &t : helpers_) t.join();
        LibraryTest::TearDown();
    }

    // Search calls made since Tessel_init.
    std::vector<SearchCall> searches() {
        auto all = fake().searches();
        return {all.begin() + static_cast<std::ptrdiff_t>(init_searches_), all.end()};
    }
    // Waits (up to 2 s) until the link server was asked for its n-th search.
    bool wait_search(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (searches().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Answers the n-th search from the link server's side, on a thread of its
    // own, after delay_ms.
    void answer_search(size_t n, uint32_t ip, int delay_ms = 0, uint32_t dev_id = kDev) {
        // The arguments are captured by value because the thread outlives this call. If the n-th
        // search never comes, no answer is sent and the test sees an unanswered search.
        helpers_.emplace_back([this, n, ip, delay_ms, dev_id] {
            if (!wait_search(n)) return;
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            fake().search_answer(dev_id, record_.data(), ip);
        });
    }
    // The link server reports the device linked from the n-th linkto on; the
    // entry's last_seen at each linkto is kept.
    void link_from(int n) {
        fake().set_linkto_responder([this, n](const LinktoCall &c) {
            DeviceEntry *e = runtime().table.find(c.dev_id);
            // 12345 marks a missing entry, so it cannot be taken for the 0 of an entry that is
            // offline.
            seen_at_linkto_.push_back(e ? e->last_seen.load() : 12345u);
            // The count runs over the whole test and is compared with >=, so after the n-th linkto
            // each later one is linked too. Tests that connect several times need just one
            // link_from(1).
            if (++linktos_seen_ >= n) fake().link(c.dev_id, record_.data());
        });
    }

    DeviceRecord record_;
    size_t init_searches_ = 0;
    std::vector<std::thread> helpers_;
    std::atomic<int> linktos_seen_{0};
    std::vector<uint32_t> seen_at_linkto_;  // written by the fake's worker only; read after drain()
};

TEST_F(ConnectTest, ByAddressLearnsTheIdAndLinks) {
    // Already linked once: the connect drops that link and links again.
    FakeTerminal t(kDev);
    t.link();
    link_from(1);
    answer_search(1, kAddress);
    EXPECT_EQ(Tessel_connect_dev("192.168.1.10", 0x10000 + 5010, 400), static_cast<int32_t>(kDev));
    fake().drain();

    auto calls = searches();
    ASSERT_EQ(calls.size(), 1u);     // answered within the first wait
    EXPECT_EQ(calls[0].port, 5010);  // low 16 bits of the port
    EXPECT_EQ(calls[0].mode, 2);
    EXPECT_EQ(calls[0].ip, "192.168.1.10");
    EXPECT_EQ(calls[0].callback, &search_callback);
    EXPECT_EQ(fake().kills(), std::vector<uint32_t>{kDev});
    auto linktos = fake().linktos();
    ASSERT_EQ(linktos.size(), 1u);
    EXPECT_EQ(linktos[0].dev_id, kDev);
    EXPECT_EQ(linktos[0].ip, kAddress);
    EXPECT_EQ(linktos[0].port, 5010);
    EXPECT_EQ(seen_at_linkto_, std::vector<uint32_t>{0u});  // offline between the kill and the link

    DeviceEntry *e = runtime().table.find(kDev);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op_state.load(), kOpIdle);
    EXPECT_EQ(e->relink_ip.load(), kAddress);
    EXPECT_EQ(e->relink_port.load(), 5010);
    // The kill had set last_seen to 0, so a value equal to the test clock shows that the new link
    // report stamped it again.
    EXPECT_EQ(e->last_seen.load(), TestClock::now());
}

// A time-out of 60 is spent as waits of 30 ms. The first search and the first linkto each run out
// of their wait, and the repeat of each succeeds. The kill is not repeated along with the second
// linkto.
TEST_F(ConnectTest, SecondSearchAndSecondLinkWhenTheFirstGoUnanswered) {
    link_from(2);
    answer_search(2, kAddress);
    EXPECT_EQ(Tessel_connect_dev("192.168.1.10", 5010, 60), static_cast<int32_t>(kDev));
    fake().drain();
    EXPECT_EQ(searches().size(), 2u);
    EXPECT_EQ(fake().kills().size(), 1u);  // no second kill
    auto linktos = fake().linktos();
    ASSERT_EQ(linktos.size(), 2u);
    EXPECT_EQ(linktos[1].ip, kAddress);
    EXPECT_EQ(linktos[1].port, 5010);
}

// The device id is known only from a search answer. Without one there is nothing to kill, link or
// enter in the table, so the call ends after its two searches.
TEST_F(ConnectTest, NoAnswerGivesMinusOneAndCreatesNothing) {
    EXPECT_EQ(Tessel_connect_dev("192.168.1.10", 5010, 20), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(searches().size(), 2u);
    EXPECT_TRUE(fake().kills().empty());
    EXPECT_TRUE(fake().linktos().empty());
    EXPECT_EQ(runtime().table.find(kDev), nullptr);
}

TEST_F(ConnectTest, AnswerFromAnotherAddressWakesNobody) {
    answer_search(1, kAddress + 1);
    answer_search(2, kAddress + 1);
    EXPECT_EQ(Tessel_connect_dev("192.168.1.10", 5010, 60), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(searches().size(), 2u);
    EXPECT_EQ(runtime().table.find(kDev), nullptr);
}

// The parser gives 0 for this text, yet the connect does not stop there: the text goes to the link
// server unchanged, and both searches are made.
TEST_F(ConnectTest, MalformedTextIsSearchedAsGiven) {
    EXPECT_EQ(Tessel_connect_dev("192.168.1", 5010, 20), TESSEL_E_NO_DEVICE);
    auto calls = searches();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ip, "192.168.1");
}

TEST_F(ConnectTest, NullTextGivesMinusOneWithoutSearching) {
    EXPECT_EQ(Tessel_connect_dev(nullptr, 5010, 20), TESSEL_E_NO_DEVICE);
    EXPECT_TRUE(searches().empty());
}

// lock_state is the value in the device's record, and result is what the connect returns when no
// link follows. Only lock state 2 turns the time-out into a refusal.
struct LinkFailureCase {
    const char *name;
    uint8_t lock_state;
    int32_t result;
};

class LinkFailureTest : public ConnectTest, public ::testing::WithParamInterface<LinkFailureCase> {};

TEST_P(LinkFailureTest, AnsweredButNeverLinked) {
    // Set before the helper starts, because the search answer carries this record and the result
    // depends on it.
    record_.lock_state(GetParam().lock_state);
    answer_search(1, kAddress);
    EXPECT_EQ(Tessel_connect_dev("192.168.1.10", 5010, 60), GetParam().result);
    EXPECT_EQ(fake().linktos().size(), 2u);
    EXPECT_EQ(fake().kills().size(), 1u);
    DeviceEntry *e = runtime().table.find(kDev);
    ASSERT_NE(e, nullptr);  // the entry stays, still linking
    EXPECT_EQ(e->op_state.load(), kOpLinking);
    // The relink address is still 0 although the device answered from kAddress: an answer alone
    // does not store it, only a connect that ends in a link.
    EXPECT_EQ(e->relink_ip.load(), 0u);
    EXPECT_EQ(e->relink_port.load(), 0);
}

const LinkFailureCase kLinkFailureCases[] = {
    {"Unlocked", 0, TESSEL_E_TIMEOUT},
    {"LockState1", 1, TESSEL_E_TIMEOUT},
    {"Locked", 2, TESSEL_E_REFUSED},
    {"LockState3", 3, TESSEL_E_TIMEOUT},
};

INSTANTIATE_TEST_SUITE_P(Connect, LinkFailureTest, ::testing::ValuesIn(kLinkFailureCases),
                         [](const ::testing::TestParamInfo<LinkFailureCase> &p) {
                             // The name becomes the end of the test's name, so it must be unique
                             // in the list and hold only letters, digits and underscores.
                             return std::string(p.param.name);
                         });

// Short time-outs stand for 1000 (waits of 500 ms): an answer 100 ms late still
// lands in the first wait. A time-out of 10 waits 5 ms, so the same answer
// comes after both waits.
struct TimeoutCase {
    int32_t timeout;
    bool connects;
};

class ConnectTimeoutTest : public ConnectTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ConnectTimeoutTest, ShortTimeOutsBecome1000) {
    link_from(1);
    // For 0, 9 and -5 the first wait lasts 500 ms and the answer falls inside it. For 10 the call
    // has returned before the 100 ms are over. The helper then answers with nobody waiting, and
    // TearDown joins it.
    answer_search(1, kAddress, 100);
    const int32_t r = Tessel_connect_dev("192.168.1.10", 5010, GetParam().timeout);
    if (GetParam().connects) {
        EXPECT_EQ(r, static_cast<int32_t>(kDev));
        EXPECT_EQ(searches().size(), 1u);
    } else {
        EXPECT_EQ(r, TESSEL_E_NO_DEVICE);
        EXPECT_EQ(searches().size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Connect, ConnectTimeoutTest,
                         ::testing::Values(TimeoutCase{0, true}, TimeoutCase{9, true}, TimeoutCase{-5, true},
                                           TimeoutCase{10, false}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &p) {
                             // A minus sign is not allowed in a test name, so -5 is written as
                             // TimeoutMinus5.
                             return "Timeout" + std::string(p.param.timeout < 0 ? "Minus" : "") +
                                    std::to_string(p.param.timeout < 0 ? -p.param.timeout : p.param.timeout);
                         });

TEST_F(ConnectTest, WaitsWhileANetworkSearchRuns) {
    auto search = std::async(std::launch::async, [] { return Tessel_search_go(200); });
    // The network search must be on record before the connect starts; otherwise the connect could
    // search first and the test would check the wrong order.
    ASSERT_TRUE(wait_search(1));
    link_from(1);
    auto connect =
        std::async(std::launch::async, [] { return Tessel_connect_dev("192.168.1.10", 5010, 400); });
    // While the search runs the connect polls and makes no directed search.
    EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(searches().size(), 1u);
    EXPECT_EQ(search.get(), 0);
    // The directed search appears only once the network search has returned. It is the second on
    // record, and its mode 2 tells it from the first.
    ASSERT_TRUE(wait_search(2));
    EXPECT_EQ(searches()[1].mode, 2);
    fake().search_answer(kDev, record_.data(), kAddress);
    EXPECT_EQ(connect.get(), static_cast<int32_t>(kDev));
}

// The reverse order: the connect is already waiting when a network search starts. The one answer
// goes to the search, which counts 1 device, and the connect gets nothing although the address
// matches.
TEST_F(ConnectTest, SearchStartedDuringAConnectTakesTheAnswer) {
    auto connect =
        std::async(std::launch::async, [] { return Tessel_connect_dev("192.168.1.10", 5010, 300); });
    ASSERT_TRUE(wait_search(1));
    auto search = std::async(std::launch::async, [] { return Tessel_search_go(200); });
    // Answering before the search is marked as running would hand the answer to the connect, so
    // the test polls for up to about 2 s first.
    for (int i = 0; i < 2000 && !search_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(search_running());
    fake().search_answer(kDev, record_.data(), kAddress);
    EXPECT_EQ(connect.get(), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(search.get(), 1);
}

TEST_F(ConnectTest, WaitNodesAreReused) {
    link_from(1);
    answer_search(1, kAddress);
    ASSERT_EQ(Tessel_connect_dev("192.168.1.10", 5010, 400), static_cast<int32_t>(kDev));
    const size_t nodes = connect_waiters(runtime()).size();
    EXPECT_GE(nodes, 1u);
    answer_search(2, 0x0A000001);
    ASSERT_EQ(Tessel_connect_dev("10.0.0.1", 5010, 400), static_cast<int32_t>(kDev));
    EXPECT_EQ(connect_waiters(runtime()).size(), nodes);
}

// Calls the callback directly, with a record and with a null one. Both calls return 0, and no
// device entry is made from an answer nobody asked for.
TEST_F(ConnectTest, SearchAnswerWithoutAWaiterIsDropped) {
    EXPECT_EQ(search_callback(kDev, record_.data(), kAddress, 0, 0), 0);
    EXPECT_EQ(search_callback(kDev, nullptr, kAddress, 0, 0), 0);
    EXPECT_EQ(runtime().table.find(kDev), nullptr);
}

TEST_F(ConnectTest, NoipLinksByIdAndKeepsTheRelinkAddress) {
    DeviceEntry *e = runtime().table.find_or_create(kDev);
    // Values unlike those of the connect, so the checks at the end would notice if connecting by
    // id overwrote either of them.
    e->relink_ip = 0x0A000001;
    e->relink_port = 77;
    link_from(1);
    EXPECT_EQ(Tessel_connect_noip(static_cast<int32_t>(kDev), 0x10000 + 5010, 400),
              static_cast<int32_t>(kDev));
    fake().drain();
    EXPECT_EQ(fake().kills(), std::vector<uint32_t>{kDev});
    auto linktos = fake().linktos();
    ASSERT_EQ(linktos.size(), 1u);
    // No address is known here, so the linkto carries all ones in its place and the device is
    // found by id.
    EXPECT_EQ(linktos[0].ip, 0xFFFFFFFFu);
    EXPECT_EQ(linktos[0].port, 5010);
    EXPECT_EQ(seen_at_linkto_, std::vector<uint32_t>{0u});
    EXPECT_EQ(e->relink_ip.load(), 0x0A000001u);
    EXPECT_EQ(e->relink_port.load(), 77);
}

// Unlike a connect by address that nobody answers, this one knows the id from the start. It makes
// the entry, kills once and tries linkto twice, and the entry stays behind in the linking state.
TEST_F(ConnectTest, NoipCreatesTheEntryAndKeepsItWhenNoLinkComes) {
    EXPECT_EQ(Tessel_connect_noip(55, 5010, 20), TESSEL_E_TIMEOUT);
    EXPECT_EQ(fake().linktos().size(), 2u);
    EXPECT_EQ(fake().kills().size(), 1u);
    DeviceEntry *e = runtime().table.find(55);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op_state.load(), kOpLinking);
    // A later link report clears the linking state.
    FakeTerminal(55).link();
    EXPECT_EQ(e->op_state.load(), kOpIdle);
}

TEST_F(ConnectTest, NoipWithIdZeroCallsNothing) {
    EXPECT_EQ(Tessel_connect_noip(0, 5010, 20), TESSEL_E_NO_DEVICE);
    EXPECT_TRUE(fake().kills().empty());
    EXPECT_TRUE(fake().linktos().empty());
}

TEST_F(ConnectTest, NoipShortTimeOutBecomes1000) {
    // The link report comes 100 ms after the first linkto: inside a 500 ms wait.
    fake().set_linkto_responder([this](const LinktoCall &c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fake().link(c.dev_id, record_.data());
    });
    EXPECT_EQ(Tessel_connect_noip(static_cast<int32_t>(kDev), 5010, 0), static_cast<int32_t>(kDev));
    EXPECT_EQ(fake().linktos().size(), 1u);
}

TEST_F(ConnectTest, DisconnectDropsTheLinkAndTheRelinkAddress) {
    EXPECT_EQ(Tessel_disconnect_dev(static_cast<int32_t>(kDev)), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(runtime().table.find(kDev), nullptr);
    EXPECT_TRUE(fake().kills().empty());

    FakeTerminal t(kDev);
    t.link();
    DeviceEntry *e = runtime().table.find(kDev);
    e->relink_ip = kAddress;
    e->relink_port = 5010;
    // The second round disconnects a device that is already offline. It still returns TESSEL_OK
    // and sends another kill, hence the two kills below.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Tessel_disconnect_dev(static_cast<int32_t>(kDev)), TESSEL_OK);
        EXPECT_EQ(e->last_seen.load(), 0u);
        EXPECT_EQ(e->relink_ip.load(), 0u);
        EXPECT_EQ(e->relink_port.load(), 0);
    }
    EXPECT_EQ(fake().kills(), (std::vector<uint32_t>{kDev, kDev}));
    EXPECT_EQ(runtime().table.find(kDev), e);  // the entry stays
}

TEST_F(ConnectTest, ConnectByAddressRestoresTheRelinkAddressAfterDisconnect) {
    link_from(1);
    answer_search(1, kAddress);
    ASSERT_EQ(Tessel_connect_dev("192.168.1.10", 5010, 400), static_cast<int32_t>(kDev));
    ASSERT_EQ(Tessel_disconnect_dev(static_cast<int32_t>(kDev)), TESSEL_OK);
    ASSERT_EQ(Tessel_connect_noip(static_cast<int32_t>(kDev), 5010, 400), static_cast<int32_t>(kDev));
    DeviceEntry *e = runtime().table.find(kDev);
    EXPECT_EQ(e->relink_ip.load(), 0u);
    // Connecting by id made no search, so this connect's search is the second of the test, not the
    // third.
    answer_search(2, kAddress);
    ASSERT_EQ(Tessel_connect_dev("192.168.1.10", 5010, 400), static_cast<int32_t>(kDev));
    EXPECT_EQ(e->relink_ip.load(), kAddress);
    EXPECT_EQ(e->relink_port.load(), 5010);
}

}  // namespace
}  // namespace nuv::test
