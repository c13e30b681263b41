/*
 * Checks what the library does around its start: turning hex text into keys, stepping the number
 * generator, sizing slot rows and passing the arguments of Tessel_init to the link server. The
 * first tests call those functions directly. The UninitialisedTest cases begin before Tessel_init,
 * call it themselves and read from the fake link server what it was given. There the order
 * matters, since exports find no device before init and a second init is refused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/dispatch.h"
#include "core/link_server.h"
#include "core/runtime.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

struct KeyCase {
    const char *name;
    const char *text;
    std::array<uint8_t, 16> expected;
};

class KeyParser : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyParser, ConvertsUpperCaseHexPairs) {
    // Zeroed first because the parser leaves bytes it does not produce untouched; the short
    // expected lists are zero-filled too, so whole arrays can be compared.
    std::array<uint8_t, 16> out{};
    parse_hex_key(GetParam().text, out.data());
    EXPECT_EQ(out, GetParam().expected);
}

// Digits are taken in pairs and parsing ends at the first bad or incomplete one: "AB7" gives only
// 0xAB, and "12G4FF" gives 0x12 without reaching FF. The 34-digit text stops after 16 bytes, so
// its last pair, 11, is not written.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyParser,
    ::testing::Values(
        KeyCase{"full", "00112233445566778899AABBCCDDEEFF",
                {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        KeyCase{"lower_case_second_char_refuses_first_pair", "0a112233", {}},
        KeyCase{"more_than_32_digits", "0102030405060708090A0B0C0D0E0F1011",
                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        KeyCase{"three_digits", "AB7", {0xAB}},
        KeyCase{"stops_at_bad_pair", "12G4FF", {0x12}},
        KeyCase{"empty", "", {}},
        KeyCase{"null", nullptr, {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(KeyParserTest, KeepsBytesThatAreNotProduced) {
    std::array<uint8_t, 16> out;
    out.fill(0x5A);
    // The result is the number of bytes written, 1 for a single pair; the 0x5A fill shows that the
    // others are left alone.
    EXPECT_EQ(parse_hex_key("01", out.data()), 1);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x5A);
    EXPECT_EQ(out[15], 0x5A);
}

TEST(GeneratorTest, FollowsTheMultiplierRecurrence) {
    start_fresh_runtime();
    TestClock::install(100);
    // A fresh runtime starts from state 0, hence the 0u. Each step adds the clock to the state and
    // multiplies modulo 2^32.
    uint32_t state = (100u + 0u) * 0x47BD19EBu;
    EXPECT_EQ(prng_next(), state % 65536u);
    TestClock::advance(7);
    // The next step starts from the full 32-bit state, not from the 16 bits that were returned.
    uint32_t next = (107u + state) * 0x47BD19EBu;
    EXPECT_EQ(prng_next(), next % 65536u);
    EXPECT_EQ(runtime().prng_state.load(), next);
    // This test has no fixture to restore the clock, so it removes the test clock itself.
    TestClock::uninstall();
}

TEST(SlotRowLenTest, TwiceProcessorsClamped) {
    // Twice the processor count, held between 1 and 256: -3 would give -6 and becomes 1, while 129
    // would give 258 and becomes 256.
    EXPECT_EQ(slot_row_len_for(0), 1);
    EXPECT_EQ(slot_row_len_for(-3), 1);
    EXPECT_EQ(slot_row_len_for(1), 2);
    EXPECT_EQ(slot_row_len_for(128), 256);
    EXPECT_EQ(slot_row_len_for(129), 256);
    EXPECT_EQ(slot_row_len_for(4096), 256);
}

TEST_F(UninitialisedTest, InitHandsItsArgumentsToTheLinkServer) {
    ASSERT_EQ(Tessel_init("10.0.0.1", 65536 + 5010, "A1B2"), 0);
    auto call = fake().init_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->ser_ip, "10.0.0.1");
    EXPECT_EQ(call->ser_port, 5010);  // low 16 bits
    std::array<uint8_t, 16> key{0xA1, 0xB2};
    EXPECT_EQ(call->key, key);
    // Compares addresses: the link server holds the library's own key buffer, which is how a later
    // key change reaches it.
    EXPECT_EQ(call->agent_key, runtime().agent_key);
    EXPECT_EQ(call->fixed, (std::array<int32_t, 5>{0, 0, 1, 10000, 0}));
    EXPECT_EQ(fake().enable_calls(), 1);
    ASSERT_EQ(fake().searches().size(), 1u);
    EXPECT_EQ(fake().searches()[0].port, 0);
    EXPECT_EQ(fake().searches()[0].mode, 0);
    EXPECT_FALSE(fake().searches()[0].ip.has_value());
    EXPECT_EQ(fake().searches()[0].callback, nullptr);
    int32_t doc = runtime().doc_counter.load();
    EXPECT_GE(doc, 1);
    EXPECT_LE(doc, 65536);
    EXPECT_EQ(runtime().slot_row_len.load(), slot_row_len_for(platform::processor_count()));
    // The second start is refused without enabling the link server again, so the count below stays
    // at 1.
    EXPECT_EQ(Tessel_init("10.0.0.1", 5010, "A1B2"), TESSEL_E_ALREADY);
    EXPECT_EQ(fake().enable_calls(), 1);
}

TEST_F(UninitialisedTest, RefusedStartLeavesLibraryUninitialised) {
    fake().set_init_result(7);
    // The link server's 7 is not passed on but reported as a time-out. The library stays
    // uninitialised, which lets the retry below succeed.
    EXPECT_EQ(Tessel_init("127.0.0.1", 1, ""), TESSEL_E_TIMEOUT);
    EXPECT_EQ(runtime().initialised.load(), 0);
    EXPECT_EQ(fake().enable_calls(), 0);
    fake().set_init_result(0);
    EXPECT_EQ(Tessel_init("127.0.0.1", 1, ""), 0);
}

TEST_F(UninitialisedTest, AgentKeyIsRewrittenInPlace) {
    ASSERT_EQ(Tessel_set_agent_key("00112233445566778899AABBCCDDEEFF"), 0);
    ASSERT_EQ(Tessel_init("127.0.0.1", 1, ""), 0);
    uint8_t *seen = fake().init_call()->agent_key;
    EXPECT_EQ(seen[0], 0x00);
    EXPECT_EQ(seen[15], 0xFF);
    // A short text replaces only the bytes it produces, here byte 0.
    EXPECT_EQ(Tessel_set_agent_key("7F"), 0);
    EXPECT_EQ(seen[0], 0x7F);
    EXPECT_EQ(seen[1], 0x11);  // the rest keeps its value
    // A null text, unlike a short one, clears all 16 bytes.
    EXPECT_EQ(Tessel_set_agent_key(nullptr), 0);
    EXPECT_EQ(std::count(seen, seen + 16, 0), 16);
}

TEST_F(UninitialisedTest, ExportsBeforeInitFindNothing) {
    EXPECT_EQ(Tessel_send_cmd(5, "x", 10), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_disconnect_dev(5), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_record_ack(5), TESSEL_E_NO_DEVICE);
    // Busy rows have no usable slots until init sizes them.
    EXPECT_EQ(claim_slot(kRowRecord, 5), 0);
    // A stray callback before init finds no entry and creates none.
    EXPECT_EQ(receive_callback(5, 0, Msg(16).bytes().data(), 8, 1), 0);
    EXPECT_EQ(runtime().table.find(5), nullptr);
}

}  // namespace
}  // namespace nuv::test
