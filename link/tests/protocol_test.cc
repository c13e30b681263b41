// The protocol on bytes alone: sealing, the replay window, header checks,
// the address settings and the size rules against amplification.
#include "link/protocol.h"

#include <gtest/gtest.h>

#include "link/net.h"
#include "test_support.h"

namespace nuv::link {
namespace {

using test::kKey;
using test::kOtherKey;

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    struct Step {
        uint64_t counter;
        bool accepted;
    };
    const Step steps[] = {
        {0, false},                            // never valid
        {1, true},   {1, false},               // repeat
        {3, true},   {2, true},                // late but unseen
        {2, false},  {100, true}, {37, true},  // 63 behind: still inside
        {36, false},                           // 64 behind: outside
        {99, true},  {99, false}, {1000, true}, {999, true}, {100, false},
    };
    ReplayWindow window;
    for (const auto &step : steps)
        EXPECT_EQ(window.check_and_accept(step.counter), step.accepted) << "counter " << step.counter;
}

TEST(Sealing, SessionDatagramOpensOnlyIntactAndUnderItsKey) {
    ASSERT_TRUE(crypto_ready());
    KeySet keys = derive_keys(kKey.data());
    uint8_t tr[kRandomSize] = {1}, sr[kRandomSize] = {2};
    SessionKeys sk = derive_session_keys(keys, 7, 99, tr, sr);
    const std::vector<uint8_t> message = {0, 0, 0, 1, 16, 0, 0, 1, 'h', 'i'};
    auto sealed = seal_session(sk.terminal_to_server, Kind::kData, 99, 5, message.data(), message.size());
    ASSERT_EQ(sealed.size(), kSessionHeaderSize + message.size() + kTagSize);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(open_session(sk.terminal_to_server, sealed.data(), sealed.size(), plain));
    EXPECT_EQ(plain, message);
    // Every byte matters: header, session id, counter, ciphertext and tag.
    for (size_t i = 0; i < sealed.size(); ++i) {
        auto changed = sealed;
        changed[i] ^= 0x01;
        EXPECT_FALSE(open_session(sk.terminal_to_server, changed.data(), changed.size(), plain))
            << "byte " << i;
    }
    EXPECT_FALSE(open_session(sk.terminal_to_server, sealed.data(), sealed.size() - 1, plain));
    EXPECT_FALSE(open_session(sk.server_to_terminal, sealed.data(), sealed.size(), plain))
        << "other direction";
    SessionKeys other = derive_session_keys(keys, 7, 99, tr, tr);
    EXPECT_FALSE(open_session(other.terminal_to_server, sealed.data(), sealed.size(), plain)) << "other link";
}

TEST(Sealing, PrelinkDatagramNeedsTheKeyAndUsesFreshNonces) {
    ASSERT_TRUE(crypto_ready());
    KeySet keys = derive_keys(kKey.data()), wrong = derive_keys(kOtherKey.data());
    std::vector<uint8_t> plain(kHelloPlain, 0x5A), out;
    auto a = seal_prelink(keys, Kind::kHello, plain.data(), plain.size());
    auto b = seal_prelink(keys, Kind::kHello, plain.data(), plain.size());
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 4, a.begin() + 28),
              std::vector<uint8_t>(b.begin() + 4, b.begin() + 28));
    ASSERT_TRUE(open_prelink(keys, a.data(), a.size(), out));
    EXPECT_EQ(out, plain);
    EXPECT_FALSE(open_prelink(wrong, a.data(), a.size(), out));
    a[3] = static_cast<uint8_t>(Kind::kAnswer);  // the kind is authenticated too
    EXPECT_FALSE(open_prelink(keys, a.data(), a.size(), out));
}

TEST(Keys, EveryPurposeHasItsOwnKey) {
    KeySet keys = derive_keys(kKey.data());
    EXPECT_NE(keys.prelink, keys.session);
    uint8_t tr[kRandomSize] = {1}, sr[kRandomSize] = {2};
    SessionKeys sk = derive_session_keys(keys, 7, 99, tr, sr);
    EXPECT_NE(sk.server_to_terminal, sk.terminal_to_server);
    EXPECT_NE(sk.terminal_to_server, derive_session_keys(keys, 7, 98, tr, sr).terminal_to_server);
    uint8_t agent[kKeySize] = {9};
    EXPECT_NE(agent_proof(agent, 7, 99, tr, sr), agent_proof(agent, 7, 99, sr, tr));
    EXPECT_TRUE(agent_key_set(agent));
    uint8_t zero[kKeySize] = {};
    EXPECT_FALSE(agent_key_set(zero));
}

// The derivation is published for terminal makers: this vector comes from an
// independent BLAKE2b (Python's hashlib), so a change of the wire form fails here.
TEST(Keys, TerminalKeyMatchesThePublishedDerivation) {
    uint8_t site[kKeySize];
    for (size_t i = 0; i < kKeySize; ++i) site[i] = static_cast<uint8_t>(i);
    const std::array<uint8_t, kKeySize> expected = {0x30, 0x64, 0x82, 0x1f, 0x45, 0x8b, 0x85, 0x1d,
                                                    0x28, 0x4e, 0xa4, 0xef, 0x84, 0x74, 0x63, 0x82};
    EXPECT_EQ(derive_terminal_key(site, 1001), expected);
    EXPECT_NE(derive_terminal_key(site, 1002), expected);
    site[15] ^= 1;
    EXPECT_NE(derive_terminal_key(site, 1001), expected);
}

TEST(Peek, RefusesBadHeadersWithTheirReason) {
    std::vector<uint8_t> good(kSessionHeaderSize + kTagSize, 0);
    good[0] = kMagic0, good[1] = kMagic1, good[2] = kVersion, good[3] = static_cast<uint8_t>(Kind::kData);
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> change;
        Drop reason;
    };
    const Case cases[] = {
        {"empty", [](auto &d) { d.clear(); }, Drop::kTooShort},
        {"header only", [](auto &d) { d.resize(kHeaderSize); }, Drop::kTooShort},
        {"no tag", [](auto &d) { d.resize(kSessionHeaderSize + kTagSize - 1); }, Drop::kTooShort},
        {"too long", [](auto &d) { d.resize(kMaxDatagram + 1); }, Drop::kTooLong},
        {"magic", [](auto &d) { d[0] = 'X'; }, Drop::kBadHeader},
        {"version", [](auto &d) { d[2] = 2; }, Drop::kBadHeader},
        {"kind 0", [](auto &d) { d[3] = 0; }, Drop::kBadHeader},
        {"kind 10", [](auto &d) { d[3] = 10; }, Drop::kBadHeader},
        {"kind 20", [](auto &d) { d[3] = 20; }, Drop::kBadHeader},
    };
    Peeked head;
    Drop reason;
    ASSERT_TRUE(peek(good.data(), good.size(), head, reason));
    for (const auto &c : cases) {
        auto d = good;
        c.change(d);
        EXPECT_FALSE(peek(d.data(), d.size(), head, reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST(Sizes, NoRequestDrawsABiggerAnswerAndTheLargestMessageFits) {
    EXPECT_GE(kSearchPlain, kAnswerPlain);
    EXPECT_GE(kInvitePlain, kHelloPlain);
    EXPECT_GE(kHelloPlain, kChallengePlain);
    EXPECT_GE(kNolinkRequestPlain, kNolinkChallengePlain);
    EXPECT_LE(kMaxDatagram, 1472u) << "one IPv4 datagram on a 1500-byte link";
}

TEST(Addresses, StrictDottedQuad) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t ip;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"192.168.1", false, 0},
        {"192.168.1.256", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1..3.4", false, 0},
        {"0001.2.3.4", false, 0},
        {"", false, 0},
        {"a.b.c.d", false, 0},
    };
    for (const auto &c : cases) {
        uint32_t ip = 0x12345678u;
        EXPECT_EQ(net::parse_ipv4(c.text, ip), c.ok) << c.text;
        EXPECT_EQ(ip, c.ok ? c.ip : 0x12345678u) << c.text;
    }
    uint32_t ip;
    EXPECT_FALSE(net::parse_ipv4(nullptr, ip));
    EXPECT_EQ(net::format_ipv4(0xC0A8010Au), "192.168.1.10");
}

TEST(Addresses, SearchListEntriesAndRanges) {
    struct Case {
        const char *text;
        bool ok;
        std::vector<uint32_t> ips;
    };
    const Case cases[] = {
        {"", true, {}},
        {"127.0.0.5", true, {0x7F000005u}},
        {"127.0.0.5, 127.0.0.9;127.0.1.1", true, {0x7F000005u, 0x7F000009u, 0x7F000101u}},
        {"127.0.0.254-127.0.1.1", true, {0x7F0000FEu, 0x7F0000FFu, 0x7F000100u, 0x7F000101u}},
        {"10.0.0.3-5", true, {0x0A000003u, 0x0A000004u, 0x0A000005u}},
        {"10.0.0.5-3", false, {}},
        {"10.0.0.3-256", false, {}},
        {"10.0.0.3-", false, {}},
        {"10.0.0.300", false, {}},
        {"10.0.0.1-10.0.255.255", false, {}},  // above the bound of addresses
        {"host.example", false, {}},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> out;
        std::string error;
        EXPECT_EQ(parse_search_list(c.text, out, error), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(out, c.ips) << c.text;
        else
            EXPECT_NE(error.find("search list"), std::string::npos) << c.text;
    }
}

TEST(Addresses, BroadcastSetting) {
    bool has = false;
    uint32_t ip = 0;
    std::string error;
    ASSERT_TRUE(parse_broadcast(nullptr, has, ip, error));
    EXPECT_TRUE(has);
    EXPECT_EQ(ip, 0xFFFFFFFFu);
    ASSERT_TRUE(parse_broadcast("off", has, ip, error));
    EXPECT_FALSE(has);
    ASSERT_TRUE(parse_broadcast("127.255.255.255", has, ip, error));
    EXPECT_TRUE(has);
    EXPECT_EQ(ip, 0x7FFFFFFFu);
    EXPECT_FALSE(parse_broadcast("everywhere", has, ip, error));
}

}  // namespace
}  // namespace nuv::link
