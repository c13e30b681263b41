// The shipped library through its C entry points: one server per process, so
// the cases run in file order and build on each other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "NUV_link_server.h"
#include "link/terminal.h"
#include "test_support.h"

namespace nuv::link {
namespace {

using test::kKey;
using test::loopback;
using test::wait_for;

// Written by the link server's callbacks, read by the test thread; guarded by g_mutex.
std::mutex g_mutex;
// Keeps the record pointer as the server hands it over, not a copy, so a test that reads through
// it sees the server's own bytes. The messages below are copied instead, because a callback's
// buffer is not relied on after it returns.
std::vector<std::pair<uint32_t, uint8_t *>> g_links;
std::vector<std::vector<uint8_t>> g_messages;
// Grows across both searches of SearchLinktoAndUnlinkedDelivery and is not cleared between them:
// two answers from the first, then the directed one at index 2.
std::vector<uint32_t> g_answer_ips;
uint8_t g_agent_key[16] = {};
uint16_t g_port = 0;
// Both ports stay 0 until InitRefusesBadInputWithItsCause picks them, so the later cases depend on
// that one having run in the same process.
uint16_t g_terminal_port = 0;

int32_t VANTO_CALL on_link(uint32_t dev_id, uintptr_t, uint8_t *record) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_links.emplace_back(dev_id, record);
    return 0;
}
int32_t VANTO_CALL on_receive(uint32_t, uintptr_t, const uint8_t *m, uint32_t n, int32_t) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_messages.emplace_back(m, m + n);
    return 0;
}
int32_t VANTO_CALL on_answer(uint32_t, const uint8_t *, uint32_t ip, uintptr_t, uintptr_t) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_answer_ips.push_back(ip);
    return 0;
}

// The count returned is that of all drop reasons, not of the entries written: a request for one
// entry further down gets VANTO_DROP_COUNT back as well.
std::vector<uint64_t> counters() {
    std::vector<uint64_t> c(VANTO_DROP_COUNT);
    EXPECT_EQ(vanto_server_counters(c.data(), VANTO_DROP_COUNT), VANTO_DROP_COUNT);
    return c;
}

// Fixes every argument but address and port, so a different result between two calls comes from
// these two, from the environment, or from the server already running.
int32_t init(const char *ip, uint16_t port) {
    return vanto_server_init(ip, port, kKey.data(), g_agent_key, 0, 0, on_link, on_receive, 1, 10000, 0);
}

// Index 1 gives dev_id 501 on 127.0.2.1. All terminals share one port and differ by address.
// Without to_server the terminal has nobody to call and links only when invited. The key is
// derived from the server's own kKey and the dev_id, which is what lets the two sides agree.
TerminalConfig terminal(uint32_t index, bool to_server) {
    TerminalConfig c;
    c.dev_id = 500 + index;
    c.bind = {loopback(2, index), g_terminal_port};
    if (to_server) c.server = {loopback(0, 1), g_port};
    c.key = derive_terminal_key(kKey.data(), c.dev_id);
    c.retry_ms = 20;
    return c;
}

// Has to come before any successful init, since the server then lives on for the rest of the
// process. Note that the unlinked delivery reports 0, its value for "not acknowledged", where the
// other calls report -1.
TEST(Exports, BeforeInitNothingRuns) {
    uint8_t m[4] = {};
    EXPECT_EQ(vanto_server_send(1, m, 4), -1);
    EXPECT_EQ(vanto_server_enable(1), -1);
    EXPECT_EQ(vanto_server_counters(nullptr, 0), -1);
    EXPECT_EQ(vanto_server_nolink_ack(1, "0.0.0.0", 3350, m, 4, 10), 0);
    EXPECT_EQ(vanto_server_link_proxy(), -1);
    EXPECT_EQ(vanto_proxy_state(), -1);
    EXPECT_EQ(vanto_server_sendack(), -1);
    EXPECT_EQ(vanto_server_set(), -1);
}

// Provisioning needs no running server; bad arguments are refused, not read.
TEST(Exports, DerivesTerminalKeysWithoutAServer) {
    // Two buffers show that the same key and dev_id give the same result each time; the comparison
    // below then ties the C entry point to the C++ function the test terminals use. A dev_id of 0
    // is refused like a null pointer.
    uint8_t out[16] = {}, again[16] = {};
    ASSERT_EQ(vanto_derive_terminal_key(kKey.data(), 1001, out), 0);
    ASSERT_EQ(vanto_derive_terminal_key(kKey.data(), 1001, again), 0);
    EXPECT_EQ(std::memcmp(out, again, 16), 0);
    EXPECT_EQ(nuv::link::derive_terminal_key(kKey.data(), 1001), std::to_array(out));
    EXPECT_EQ(vanto_derive_terminal_key(kKey.data(), 0, out), -1);
    EXPECT_EQ(vanto_derive_terminal_key(nullptr, 1001, out), -1);
    EXPECT_EQ(vanto_derive_terminal_key(kKey.data(), 1001, nullptr), -1);
}

TEST(Exports, InitRefusesBadInputWithItsCause) {
    g_port = test::free_port();
    // One port that is free on all three terminal addresses, because the search settings name a
    // single discovery port for the whole range.
    g_terminal_port = test::free_port({loopback(2, 1), loopback(2, 2), loopback(2, 3)});
    setenv("NUV_LINK_BROADCAST", "off", 1);
    EXPECT_EQ(init("127.0.0.256", g_port), VANTO_INIT_BAD_ADDRESS);
    EXPECT_EQ(init("localhost", g_port), VANTO_INIT_BAD_ADDRESS);
    EXPECT_EQ(
        vanto_server_init("127.0.0.1", g_port, nullptr, g_agent_key, 0, 0, on_link, on_receive, 1, 10000, 0),
        VANTO_INIT_BAD_KEY);
    setenv("NUV_LINK_SEARCH", "127.0.2.1-x", 1);
    EXPECT_EQ(init("127.0.0.1", g_port), VANTO_INIT_BAD_SETTING);
    setenv("NUV_LINK_SEARCH", "127.0.2.1-3", 1);
    setenv("NUV_LINK_DISCOVERY_PORT", "70000", 1);
    EXPECT_EQ(init("127.0.0.1", g_port), VANTO_INIT_BAD_SETTING);
    setenv("NUV_LINK_DISCOVERY_PORT", std::to_string(g_terminal_port).c_str(), 1);
    {
        // Occupies the port only inside this block; the next case needs g_port free again for its
        // own init.
        net::UdpSocket holder;
        std::string error;
        ASSERT_TRUE(holder.open({loopback(0, 1), g_port}, false, error));
        EXPECT_EQ(init("127.0.0.1", g_port), VANTO_INIT_CANNOT_BIND) << "port in use";
    }
    EXPECT_EQ(init("192.0.2.77", g_port), VANTO_INIT_CANNOT_BIND) << "not an address of this machine";
}

TEST(Exports, LinksSendsAndCountsAfterEnable) {
    // The server started here also serves the next case. It runs but is not enabled yet, so the
    // terminal below can reach it without getting a link.
    ASSERT_EQ(init("127.0.0.1", g_port), 0);
    EXPECT_EQ(init("127.0.0.1", g_port), VANTO_INIT_ALREADY);
    Terminal t(terminal(1, true));
    std::atomic<int> at_terminal{0}, ended{0};
    t.on_message = [&](const uint8_t *, size_t, int32_t) { ++at_terminal; };
    // Seen as it happens: a terminal with a server links again at once, so
    // polling linked() may miss the gap.
    t.on_link = [&](bool up) { ended += up ? 0 : 1; };
    std::string error;
    ASSERT_TRUE(t.start(error)) << error;
    // Waiting for a counted drop proves that a link attempt arrived, so the empty g_links means it
    // was turned away and not merely late.
    ASSERT_TRUE(wait_for([&] { return counters()[VANTO_DROP_NOT_ENABLED] >= 1; }));
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        EXPECT_TRUE(g_links.empty());
    }
    ASSERT_EQ(vanto_server_enable(1), 0);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> guard(g_mutex);
        return g_links.size() == 1 && t.linked();
    }));
    uint8_t *record = g_links[0].second;
    // The record starts with the dev_id, 500 + 1, and holds the terminal's address at offset 16.
    EXPECT_EQ(get_u32(record), 501u);
    EXPECT_EQ(get_u32(record + 16), loopback(2, 1));

    uint8_t m[] = {16, 0, 0, 1, 9, 0, 0, 0};
    EXPECT_EQ(t.send(m, sizeof m), 1);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> guard(g_mutex);
        return g_messages.size() == 1;
    }));
    EXPECT_EQ(g_messages[0], std::vector<uint8_t>(m, m + sizeof m));
    EXPECT_EQ(vanto_server_send(501, m, sizeof m), 0);
    EXPECT_TRUE(wait_for([&] { return at_terminal == 1; }));

    // Garbage is counted under its reason.
    test::Injector injector;
    std::vector<uint8_t> junk(30, 0x55);
    uint64_t before = counters()[VANTO_DROP_BAD_HEADER];
    injector.send(junk, {loopback(0, 1), g_port});
    EXPECT_TRUE(wait_for([&] { return counters()[VANTO_DROP_BAD_HEADER] == before + 1; }));
    // The second element is a marker: with room for one entry announced, it must keep its all-ones
    // value.
    uint64_t partial[2] = {~0ull, ~0ull};
    EXPECT_EQ(vanto_server_counters(partial, 1), VANTO_DROP_COUNT);
    EXPECT_EQ(partial[1], ~0ull) << "fills no more than asked";

    EXPECT_EQ(vanto_kill_dev(501), 0);
    EXPECT_TRUE(wait_for([&] { return ended == 1; }));
}

TEST(Exports, SearchLinktoAndUnlinkedDelivery) {
    // Neither has a server configured, so a link further down can only come from
    // vanto_server_linkto.
    Terminal t2(terminal(2, false)), t3(terminal(3, false));
    std::string error;
    ASSERT_TRUE(t2.start(error) && t3.start(error)) << error;
    EXPECT_EQ(vanto_search_dev(0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(vanto_search_dev(g_terminal_port, 0, nullptr, on_answer), 0);
    // The range covers three addresses, but the terminal on .1 ended with the previous case, so
    // two answers are expected.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> guard(g_mutex);
        return g_answer_ips.size() == 2;
    }));
    EXPECT_EQ(vanto_search_dev(g_terminal_port, 2, "127.0.2.3", on_answer), 0);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> guard(g_mutex);
        return g_answer_ips.size() == 3;
    }));
    EXPECT_EQ(g_answer_ips[2], loopback(2, 3));

    // 0xFFFFFFFF gives no address. Terminal 503 has not linked before, so its invitation has to
    // find it through the search list; 502 is then invited by its address.
    EXPECT_EQ(vanto_server_linkto(503, 0xFFFFFFFFu, g_terminal_port), 0);
    EXPECT_TRUE(wait_for([&] { return t3.linked(); }));
    EXPECT_EQ(vanto_server_linkto(502, loopback(2, 2), g_terminal_port), 0);
    EXPECT_TRUE(wait_for([&] { return t2.linked(); }));

    uint8_t address[32] = {1};
    put_u32(address + 2, 0x0A0B0C0Du);
    EXPECT_EQ(vanto_server_nolink_ack(502, "0.0.0.0", g_terminal_port, address, 32, 500), 1);
    EXPECT_EQ(get_u32(&t2.record()[16]), 0x0A0B0C0Du);
}

}  // namespace
}  // namespace nuv::link
