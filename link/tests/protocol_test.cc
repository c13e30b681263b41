// The protocol on bytes alone: sealing, the replay window, header checks,
// the address settings and the size rules against amplification.
#include "link/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "link/net.h"
#include "test_support.h"

namespace nuv::link {
namespace {

using test::kKey;
using test::kOtherKey;

// An unset and an empty variable both leave the default of 50, and a plain number from 0 to 1000
// replaces it. 1001 is refused, and so is the whole text when it carries a sign, a unit or a
// leading blank: "20us" is not read as 20.
TEST(NetworkSettings, SpinSetting) {
    struct Case {
        const char *text;  // null: unset
        bool accepted;
        int spin_us;
    };
    const Case cases[] = {{nullptr, true, 50}, {"", true, 50},      {"0", true, 0},      {"1000", true, 1000},
                          {"1001", false, 0},  {"-5", false, 0},    {"20us", false, 0},  {"+20", false, 0},
                          {" 20", false, 0}};
    for (const Case &c : cases) {
        if (c.text) {
            setenv("NUV_LINK_SPIN_US", c.text, 1);
        } else {
            unsetenv("NUV_LINK_SPIN_US");
        }
        // A new object for each case, so an accepted empty text shows the default and not the
        // number the case before it stored.
        NetworkSettings s;
        std::string error;
        const bool ok = settings_from_environment(s, error);
        EXPECT_EQ(ok, c.accepted) << (c.text ? c.text : "(unset)");
        if (ok) {
            EXPECT_EQ(s.spin_us, c.spin_us) << c.text;
        } else {
            // The error has to name the variable, since the same call also reads other settings
            // and its message is all the user gets to find the bad one.
            EXPECT_NE(error.find("NUV_LINK_SPIN_US"), std::string::npos) << error;
        }
    }
    // Removed again because the environment belongs to the process: the handshake rate test calls
    // the same settings_from_environment and would otherwise fail on the " 20" left by the last
    // case.
    unsetenv("NUV_LINK_SPIN_US");
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    struct Step {
        uint64_t counter;
        bool accepted;
    };
    // One window takes all the steps, so their order matters. After 100 is accepted the window
    // reaches back 63 counters: 100 - 37 = 63 is still judged by whether it was seen, 100 - 36 =
    // 64 is refused unseen. The jump to 1000 drops the old marks, yet 999 is still new, while 100
    // is now 900 behind.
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

// Both sides of one handshake, as the server and the terminal compute them.
struct BothSides {
    TerminalKey key;
    // New ephemeral pairs for every object, so two BothSides with the same dev_id and session
    // still end up with different secrets. The tests use this to stand for another link of the
    // same terminal.
    Ephemeral terminal = Ephemeral::generate(), server = Ephemeral::generate();
    HandshakeSecrets at_terminal, at_server;
    explicit BothSides(uint32_t dev_id = 7, uint32_t session = 99) : key(derive_terminal_key(kKey.data(), dev_id)) {
        Key32 dt, ds;
        // Each side joins its own secret with the other's public key, so dt and ds must come out
        // equal. EXPECT and not ASSERT, because ASSERT returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(shared_secret(terminal, server.public_key.data(), dt));
        EXPECT_TRUE(shared_secret(server, terminal.public_key.data(), ds));
        // Both calls pass the terminal's public key before the server's. The order is part of the
        // derivation's input, so only the shared secret, dt or ds, can make the two results
        // differ.
        at_terminal = derive_handshake(key, dev_id, session, terminal.public_key.data(), server.public_key.data(), dt);
        at_server = derive_handshake(key, dev_id, session, terminal.public_key.data(), server.public_key.data(), ds);
    }
};

TEST(Sealing, SessionDatagramOpensOnlyIntactAndUnderItsKey) {
    ASSERT_TRUE(crypto_ready());
    BothSides hs;
    uint8_t proof[32] = {};
    SessionKeys sk = derive_link_keys(hs.at_server, false, proof);
    const std::vector<uint8_t> message = {0, 0, 0, 1, 16, 0, 0, 1, 'h', 'i'};
    // Session 99 and counter 5 travel in the header of the datagram. The size check below allows
    // nothing beyond header, message and tag: the ciphertext is as long as the plaintext.
    auto sealed = seal_session(sk.terminal_to_server, Kind::kData, 99, 5, message.data(), message.size());
    ASSERT_EQ(sealed.size(), kSessionHeaderSize + message.size() + kTagSize);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(open_session(sk.terminal_to_server, sealed.data(), sealed.size(), plain));
    EXPECT_EQ(plain, message);
    // Every byte matters: header, session id, counter, ciphertext and tag.
    for (size_t i = 0; i < sealed.size(); ++i) {
        // A fresh copy each round keeps exactly one bit wrong at a time; flipping a bit, unlike
        // writing a fixed value, is sure to change the byte.
        auto changed = sealed;
        changed[i] ^= 0x01;
        EXPECT_FALSE(open_session(sk.terminal_to_server, changed.data(), changed.size(), plain))
            << "byte " << i;
    }
    EXPECT_FALSE(open_session(sk.terminal_to_server, sealed.data(), sealed.size() - 1, plain));
    EXPECT_FALSE(open_session(sk.server_to_terminal, sealed.data(), sealed.size(), plain))
        << "other direction";
    // Same terminal key, dev_id and session as hs; only the ephemeral pairs differ. The refusal
    // therefore shows that the link keys depend on them.
    BothSides another;
    SessionKeys other = derive_link_keys(another.at_server, false, proof);
    EXPECT_FALSE(open_session(other.terminal_to_server, sealed.data(), sealed.size(), plain)) << "other link";
}

TEST(Sealing, PrelinkDatagramNeedsTheTerminalsKeyAndUsesFreshNonces) {
    ASSERT_TRUE(crypto_ready());
    // Both keys come from one site key and differ only by dev_id, 7 against 8, which must be
    // enough to keep one terminal from opening what is meant for another.
    Key32 key = prelink_key(derive_terminal_key(kKey.data(), 7));
    Key32 neighbour = prelink_key(derive_terminal_key(kKey.data(), 8));
    std::vector<uint8_t> plain(kInvitePlain, 0x5A), out;
    // The same key and text are sealed twice on purpose. The 24 bytes compared below, right after
    // the 8 bytes that end with the dev_id, hold the nonce and must differ, since a nonce used
    // twice under one key would give away how two texts relate.
    auto a = seal_prelink(key, Kind::kInvite, 7, plain.data(), plain.size());
    auto b = seal_prelink(key, Kind::kInvite, 7, plain.data(), plain.size());
    // An invite is as long as all the hellos it may draw, so a forged one brings out no more bytes
    // than it cost to send.
    EXPECT_EQ(a.size(), kHellosPerInvite * kHelloSize);
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 8, a.begin() + 32), std::vector<uint8_t>(b.begin() + 8, b.begin() + 32));
    ASSERT_TRUE(open_prelink(key, a.data(), a.size(), out));
    EXPECT_EQ(out, plain);
    EXPECT_FALSE(open_prelink(neighbour, a.data(), a.size(), out)) << "another terminal's key";
    auto c = a;
    c[3] = static_cast<uint8_t>(Kind::kAnswer);  // the kind is authenticated too
    EXPECT_FALSE(open_prelink(key, c.data(), c.size(), out));
    c = a;
    // The dev_id sits in bytes 4 to 7. The key passed in is still the right one, so the refusal
    // comes from the header being covered by the tag and not from a wrong key.
    put_u32(&c[4], 8);  // and the dev_id in the clear
    EXPECT_FALSE(open_prelink(key, c.data(), c.size(), out));
}

TEST(Handshake, BothSidesAgreeAndOnlyTheRightKeysOpenTheChallenge) {
    ASSERT_TRUE(crypto_ready());
    BothSides hs;
    EXPECT_EQ(hs.at_terminal.base, hs.at_server.base);
    EXPECT_EQ(hs.at_terminal.transcript, hs.at_server.transcript);
    uint8_t agent[kKeySize] = {9};
    // The proof is bound to the transcript of this one handshake, so it is worth nothing in
    // another.
    Key32 proof = agent_proof(agent, hs.at_server.transcript);
    // The flag and the proof travel inside the challenge; the terminal gets both back from
    // open_challenge and needs exactly these values to derive the same link keys.
    auto challenge = make_challenge(hs.at_server, 7, 99, hs.server.public_key.data(), true, proof.data());
    ASSERT_EQ(challenge.size(), kChallengeDatagram);
    bool flag = false;
    uint8_t got[32];
    ASSERT_TRUE(open_challenge(hs.at_terminal, challenge.data(), challenge.size(), flag, got));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(equal_secret(got, proof.data(), 32));
    // A challenge made for another hello (another Et) or changed on the way does not open.
    BothSides other;
    EXPECT_FALSE(open_challenge(other.at_terminal, challenge.data(), challenge.size(), flag, got));
    // A sample of positions from the front of the datagram, from behind kChallengeHead and its
    // very last byte; each must make the whole challenge fail to open.
    for (size_t i : {size_t{3}, size_t{5}, size_t{9}, size_t{20}, kChallengeHead + 1, kChallengeDatagram - 1}) {
        auto changed = challenge;
        changed[i] ^= 0x40;
        EXPECT_FALSE(open_challenge(hs.at_terminal, changed.data(), changed.size(), flag, got)) << "byte " << i;
    }
    // The proof enters the link keys: a relay without the agent key gets other keys.
    SessionKeys with = derive_link_keys(hs.at_terminal, true, proof.data());
    uint8_t forged[32] = {1};
    EXPECT_NE(with.terminal_to_server, derive_link_keys(hs.at_server, true, forged).terminal_to_server);
    EXPECT_NE(with.terminal_to_server, derive_link_keys(hs.at_server, false, proof.data()).terminal_to_server);
    EXPECT_EQ(with.terminal_to_server, derive_link_keys(hs.at_server, true, proof.data()).terminal_to_server);
    EXPECT_NE(with.server_to_terminal, with.terminal_to_server);
    // Without one of the ephemeral secrets the base is out of reach: the
    // terminal key and both public keys give another base.
    Key32 zero{};
    // Everything is real here except the shared secret: terminal key, dev_id, session and both
    // public keys are those of hs. Knowing them must not be enough to reach the base.
    HandshakeSecrets guess = derive_handshake(hs.key, 7, 99, hs.terminal.public_key.data(),
                                              hs.server.public_key.data(), zero);
    EXPECT_NE(guess.base, hs.at_server.base);
    // A low-order public key gives no shared secret.
    uint8_t low_order[kPublicSize] = {};
    Key32 out;
    EXPECT_FALSE(shared_secret(hs.terminal, low_order, out));
}

TEST(Handshake, HelloOpensOnlyUnderItsTerminalsKeyWhateverItsCookie) {
    ASSERT_TRUE(crypto_ready());
    TerminalKey key = derive_terminal_key(kKey.data(), 7);
    Ephemeral e = Ephemeral::generate();
    uint8_t no_cookie[kCookieSize] = {}, cookie[kCookieSize] = {1, 2, 3};
    // The two hellos differ only in their cookie. Key, public key and time are the same, which is
    // what makes their sealed parts comparable below.
    auto hello = make_hello(key, 7, e.public_key.data(), no_cookie, 123456789);
    auto with_cookie = make_hello(key, 7, e.public_key.data(), cookie, 123456789);
    ASSERT_EQ(hello.size(), kHelloSize);
    uint64_t time = 0;
    ASSERT_TRUE(open_hello(key, hello.data(), hello.size(), time));
    EXPECT_EQ(time, 123456789u);
    ASSERT_TRUE(open_hello(key, with_cookie.data(), with_cookie.size(), time));
    // Sealed bytes equal: the same seal under the same one-time key, never two.
    EXPECT_TRUE(std::equal(hello.begin() + 56, hello.end(), with_cookie.begin() + 56));
    EXPECT_FALSE(open_hello(derive_terminal_key(kKey.data(), 8), hello.data(), hello.size(), time))
        << "a stolen key of dev_id 8 makes no hello of dev_id 7";
    // The positions cover the version, the dev_id, the first and last byte of the public key (8
    // and 39) and the sealed part from 56 on. The cookie lies between and is left out, because a
    // changed cookie does not stop a hello from opening.
    for (size_t i : {size_t{2}, size_t{4}, size_t{8}, size_t{39}, size_t{60}, kHelloSize - 1}) {
        auto changed = hello;
        changed[i] ^= 0x01;
        EXPECT_FALSE(open_hello(key, changed.data(), changed.size(), time)) << "byte " << i;
    }
    auto retry = make_retry(7, e.public_key.data(), cookie);
    EXPECT_EQ(retry.size(), hello.size()) << "a retry is never bigger than the hello it answers";
}

TEST(Keys, EveryPurposeHasItsOwnKey) {
    TerminalKey t = derive_terminal_key(kKey.data(), 7);
    Key32 p = prelink_key(t);
    // Compares only as many bytes as the shorter terminal key has: the prelink key must not begin
    // with the key it was derived from.
    EXPECT_FALSE(std::equal(t.begin(), t.end(), p.begin()));
    EXPECT_NE(prelink_key(derive_terminal_key(kKey.data(), 8)), p);
    // kOtherKey differs from kKey in a single bit of its first byte, so even the smallest change
    // of the site key has to reach the prelink key.
    EXPECT_NE(prelink_key(derive_terminal_key(kOtherKey.data(), 7)), p);
    uint8_t agent[kKeySize] = {9};
    Key32 a{}, b{};
    b[0] = 1;
    EXPECT_NE(agent_proof(agent, a), agent_proof(agent, b));
    EXPECT_TRUE(agent_key_set(agent));
    uint8_t zero[kKeySize] = {};
    EXPECT_FALSE(agent_key_set(zero));
}

TEST(TokenBucket, GivesItsBurstThenItsRate) {
    using namespace std::chrono;
    // Time is passed in and never read by the test again, so nothing sleeps and a slow machine
    // cannot change the outcome.
    const auto t0 = steady_clock::now();
    // Burst 3 and 10 tokens a second, so one token takes 100 ms.
    TokenBucket bucket(3, 10, t0);
    int taken = 0;
    for (int i = 0; i < 10; ++i) taken += bucket.take(t0);
    EXPECT_EQ(taken, 3);
    EXPECT_FALSE(bucket.full(t0));
    EXPECT_FALSE(bucket.take(t0 + milliseconds(50))) << "half a token";
    // The refused take at 50 ms must not lose the half token it found: 110 ms after t0 the bucket
    // holds 1.1 tokens and can give one. Were the fraction dropped, only 0.6 would be there.
    EXPECT_TRUE(bucket.take(t0 + milliseconds(110)));
    EXPECT_TRUE(bucket.full(t0 + seconds(5)));
    taken = 0;
    // About 49 tokens' worth of time has passed since the last take, but the bucket stops at 3.
    for (int i = 0; i < 10; ++i) taken += bucket.take(t0 + seconds(5));
    EXPECT_EQ(taken, 3) << "refills no higher than its burst";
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
    // Turns the last byte from 0x0F into 0x0E, which shows that the site key is used up to its
    // end.
    site[15] ^= 1;
    EXPECT_NE(derive_terminal_key(site, 1001), expected);
}

TEST(Peek, RefusesBadHeadersWithTheirReason) {
    // The shortest session datagram, with an empty body and a tag of zeros. It passes because peek
    // takes no key: it judges length and header only, and the tag is left to the open functions.
    std::vector<uint8_t> good(kSessionHeaderSize + kTagSize, 0);
    good[0] = kMagic0, good[1] = kMagic1, good[2] = kVersion, good[3] = static_cast<uint8_t>(Kind::kData);
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> change;
        Drop reason;
    };
    // Lengths are tried one byte off the limit, where a wrong comparison would show. A hello has
    // one fixed size: a byte less is kTooShort, a byte more kMalformed. The other cases keep a
    // valid length and spoil one header byte, so the reason can only come from that byte.
    const Case cases[] = {
        {"empty", [](auto &d) { d.clear(); }, Drop::kTooShort},
        {"header only", [](auto &d) { d.resize(kHeaderSize); }, Drop::kTooShort},
        {"no tag", [](auto &d) { d.resize(kSessionHeaderSize + kTagSize - 1); }, Drop::kTooShort},
        {"too long", [](auto &d) { d.resize(kMaxDatagram + 1); }, Drop::kTooLong},
        {"magic", [](auto &d) { d[0] = 'X'; }, Drop::kBadHeader},
        {"version 1", [](auto &d) { d[2] = 1; }, Drop::kBadHeader},
        {"kind 0", [](auto &d) { d[3] = 0; }, Drop::kBadHeader},
        {"kind 11", [](auto &d) { d[3] = 11; }, Drop::kBadHeader},
        {"kind 22", [](auto &d) { d[3] = 22; }, Drop::kBadHeader},
        {"hello cut", [](auto &d) { d.assign(kHelloSize - 1, 0), d[0] = kMagic0, d[1] = kMagic1, d[2] = kVersion, d[3] = 4; }, Drop::kTooShort},
        {"hello long", [](auto &d) { d.assign(kHelloSize + 1, 0), d[0] = kMagic0, d[1] = kMagic1, d[2] = kVersion, d[3] = 4; }, Drop::kMalformed},
        {"sealed cut", [](auto &d) { d.assign(kSealedOverhead - 1, 0), d[0] = kMagic0, d[1] = kMagic1, d[2] = kVersion, d[3] = 3; }, Drop::kTooShort},
    };
    Peeked head;
    Drop reason;
    ASSERT_TRUE(peek(good.data(), good.size(), head, reason));
    for (const auto &c : cases) {
        // Each case changes its own copy of the accepted datagram, so no case inherits the damage
        // of another.
        auto d = good;
        c.change(d);
        EXPECT_FALSE(peek(d.data(), d.size(), head, reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST(Sizes, NoRequestDrawsABiggerAnswerAndTheLargestMessageFits) {
    EXPECT_GE(kSearchSize, kAnswerSize);
    EXPECT_GE(kSealedOverhead + kInvitePlain, kHellosPerInvite * kHelloSize);
    // Together with the next check this holds only when hello and retry are equally long, so
    // neither can be grown alone.
    EXPECT_GE(kHelloSize, kRetrySize);
    EXPECT_GE(kRetrySize, kHelloSize) << "a forged retry draws one hello";
    EXPECT_GE(kHelloSize, kChallengeDatagram);
    EXPECT_GE(kNolinkRequestPlain, kNolinkChallengePlain);
    // 1500 bytes less 20 for the IPv4 header and 8 for the UDP header leave 1472; a longer
    // datagram would be split into fragments.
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
        // A marker that no case parses to: a refused text has to leave the caller's address as it
        // was.
        uint32_t ip = 0x12345678u;
        EXPECT_EQ(net::parse_ipv4(c.text, ip), c.ok) << c.text;
        EXPECT_EQ(ip, c.ok ? c.ip : 0x12345678u) << c.text;
    }
    uint32_t ip;
    EXPECT_FALSE(net::parse_ipv4(nullptr, ip));
    // Addresses are numbers in host order with the first part in the top byte: 0xC0, 0xA8, 0x01,
    // 0x0A read 192.168.1.10.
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
    // Unset means the limited broadcast address, not no broadcast; only "off" turns it off. The
    // flag goes from true to false and back over the three calls, so each of them has to write it.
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

TEST(Settings, HandshakeRateIsANumberInItsRange) {
    struct Case {
        const char *text;
        bool ok;
        int rate;
    };
    // Both ends of the range, 10 and 1000000, are accepted and their outer neighbours refused. An
    // empty text keeps the default of 500.
    for (const Case c : {Case{"", true, 500}, Case{"20000", true, 20000}, Case{"10", true, 10},
                         Case{"1000000", true, 1000000}, Case{"9", false, 0}, Case{"1000001", false, 0},
                         Case{"-5", false, 0}, Case{"+50", false, 0}, Case{"5k", false, 0}}) {
        setenv("NUV_LINK_HANDSHAKE_RATE", c.text, 1);
        NetworkSettings s;
        std::string error;
        EXPECT_EQ(settings_from_environment(s, error), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(s.handshakes_per_s, c.rate) << c.text;
        else
            EXPECT_NE(error.find("NUV_LINK_HANDSHAKE_RATE: bad rate"), std::string::npos) << error;
    }
    // Empty counts as not set, as the first case shows, so the refused "5k" does not reach a later
    // reader of the settings.
    setenv("NUV_LINK_HANDSHAKE_RATE", "", 1);
}

}  // namespace
}  // namespace nuv::link
