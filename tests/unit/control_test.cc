/*
 * Tests the control calls: a command with and without a returned value, the lock, the clock and
 * the address setting. The first four send a numbered or plain message to a linked fake terminal
 * and wait, while a responder installed by answer() plays the device. The tests compare result
 * codes, exact message bytes and the state left in the device entry. A request without an accepted
 * answer goes out twice before the call gives up. The address setting needs no link, so its
 * messages are read from nolinks() instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/op_state.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr int32_t kLongWait = 2000;  // answered cases end at the answer, well before this

class ControlTest : public LibraryTest {
  protected:
    // The device must already be in the table, as it is after linked_terminal(); the pointer is
    // used unchecked.
    DeviceEntry &entry(uint32_t id) { return *runtime().table.find(id); }

    // Plays a terminal that answers messages of one type with reply(message);
    // an empty reply sends nothing. Answers only from the answer_from-th message of that type on.
    void answer(FakeTerminal &t, uint8_t type, std::function<Bytes(const SentMessage &)> reply,
                int answer_from = 1) {
        // The counter is shared because the responder runs after this method has returned, and
        // because a std::function must be copyable, which an atomic is not. Each call of answer()
        // starts a new count.
        auto count = std::make_shared<std::atomic<int>>(0);
        fake().set_responder([&t, type, reply, answer_from, count](const SentMessage &m) {
            // The type is tested first, so other messages do not advance the count. With
            // answer_from 2 the first message counts 1 and is passed over, and the second counts 2
            // and is answered.
            if (m.type() != type || ++*count < answer_from) return;
            Bytes b = reply(m);
            if (!b.empty()) t.send(b);
        });
    }
};

// ---- Tessel_send_cmd --------------------------------------------------------

TEST_F(ControlTest, SendCmdOutcomes) {
    FakeTerminal &t = linked_terminal(40);
    // A refusal leaves op_state nonzero, so the command is resent like an
    // unanswered one and the second wait runs out; the refusal still decides.
    struct Case {
        const char *name;
        int verdict;  // byte 3 of the acknowledgement; -1: no acknowledgement
        int32_t timeout;
        int32_t result;
        size_t sends;
    } cases[] = {
        {"carried_out", 1, kLongWait, 0, 1},
        {"refused_2", 2, 60, -3, 2},
        {"refused_0", 0, 60, -3, 2},
        {"no_answer", -1, 20, -2, 2},
    };
    for (const auto &c : cases) {
        answer(t, 16, [&c](const SentMessage &m) {
            if (c.verdict < 0) return Bytes{};
            return Bytes(Msg(16, 8).u8(3, static_cast<uint8_t>(c.verdict)).u32(4, m.u32(4)));
        });
        const int32_t seq_before = entry(40).request_seq.load();
        const size_t sent_before = fake().sent_of_type(40, 16).size();
        EXPECT_EQ(Tessel_send_cmd(40, "reboot", c.timeout), c.result) << c.name;
        // Lets the fake finish its work before the sent messages are counted.
        fake().drain();
        auto sent = fake().sent_of_type(40, 16);
        ASSERT_EQ(sent.size(), sent_before + c.sends) << c.name;
        const SentMessage &m = sent.back();
        // An 8-byte header, the 6 letters of "reboot" and the closing zero make 15 bytes.
        EXPECT_EQ(m.bytes.size(), 8u + 6u + 1u) << c.name;
        EXPECT_EQ(Bytes(m.bytes.begin() + 1, m.bytes.begin() + 4), (Bytes{0, 0, 0})) << c.name;
        EXPECT_EQ(static_cast<int32_t>(m.u32(4)), seq_before + 1) << c.name;  // resends do not count
        EXPECT_EQ(m.text(8), "reboot") << c.name;
        EXPECT_EQ(entry(40).request_seq.load(), seq_before + 1) << c.name;
    }
}

TEST_F(ControlTest, CommandLengthLimitIs1024) {
    FakeTerminal &t = linked_terminal(41);
    answer(t, 16, [](const SentMessage &m) { return Bytes(Msg(16, 8).u8(3, 1).u32(4, m.u32(4))); });
    const std::string at_limit(1024, 'c');
    EXPECT_EQ(Tessel_send_cmd(41, at_limit.c_str(), kLongWait), 0);
    auto sent = fake().sent_of_type(41, 16);
    ASSERT_EQ(sent.size(), 1u);
    // 8 bytes of header, 1024 of text and the closing zero.
    EXPECT_EQ(sent[0].bytes.size(), 1033u);
    EXPECT_EQ(sent[0].text(8), at_limit);
    EXPECT_EQ(sent[0].bytes.back(), 0);

    // The refused calls must not use up a request number, so the counter is kept here and compared
    // afterwards. 77 and "kept" show in the same way that the outputs stay untouched.
    const int32_t seq = entry(41).request_seq.load();
    const std::string over(1025, 'c');
    EXPECT_EQ(Tessel_send_cmd(41, over.c_str(), kLongWait), -3);
    int32_t ret_int = 77;
    char ret_text[TESSEL_REPLY_TEXT_SIZE] = "kept";
    EXPECT_EQ(Tessel_send_cmd_ret(41, over.c_str(), &ret_int, ret_text, kLongWait), -3);
    EXPECT_EQ(fake().sent_count(), 1u);  // nothing more was sent
    EXPECT_EQ(entry(41).request_seq.load(), seq);
    EXPECT_EQ(ret_int, 77);
    EXPECT_STREQ(ret_text, "kept");

    // A null command is the empty text: a 9-byte message.
    EXPECT_EQ(Tessel_send_cmd(41, nullptr, kLongWait), 0);
    sent = fake().sent_of_type(41, 16);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes.size(), 9u);
}

// An acknowledgement counts only if it carries the number of the pending request. The resend goes
// out byte for byte the same, number included, so an answer to either sending would fit.
TEST_F(ControlTest, ResendKeepsTheNumberAndOldAnswersAreIgnored) {
    FakeTerminal &t = linked_terminal(42);
    // Acknowledges an earlier request number only: never counts.
    answer(t, 16, [](const SentMessage &m) { return Bytes(Msg(16, 8).u8(3, 1).u32(4, m.u32(4) - 1)); });
    EXPECT_EQ(Tessel_send_cmd(42, "x", 20), -2);
    fake().drain();
    auto sent = fake().sent_of_type(42, 16);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
    // The leftover state does not block the next call, as the successful command below shows.
    EXPECT_EQ(entry(42).op_state.load(), kOpCommand);  // left for the next request to overwrite

    // Answers only the resend: the call still succeeds.
    answer(
        t, 16, [](const SentMessage &m) { return Bytes(Msg(16, 8).u8(3, 1).u32(4, m.u32(4))); }, 2);
    EXPECT_EQ(Tessel_send_cmd(42, "y", 200), 0);
    // Two sendings of "x" and two of "y".
    EXPECT_EQ(fake().sent_of_type(42, 16).size(), 4u);
}

// The device is looked up before the arguments are checked. A command that is too long or a bad
// date therefore gives -1 here, not the -3 it gives for a known device.
TEST_F(ControlTest, NoDeviceEntry) {
    int32_t ret_int = 0;
    char text[TESSEL_REPLY_TEXT_SIZE];
    for (int32_t id : {0, 999}) {
        EXPECT_EQ(Tessel_send_cmd(id, "x", 10), -1);
        EXPECT_EQ(Tessel_send_cmd(id, std::string(2000, 'x').c_str(), 10), -1);  // looked up first
        EXPECT_EQ(Tessel_send_cmd_ret(id, "x", &ret_int, text, 10), -1);
        EXPECT_EQ(Tessel_lock_dev(id, 1, 10), -1);
        EXPECT_EQ(Tessel_set_datatime(id, "2016-04-22 13:45:30", 10), -1);
        EXPECT_EQ(Tessel_set_datatime(id, "not a date", 10), -1);
    }
    EXPECT_EQ(fake().sent_count(), 0u);
}

// ---- Tessel_send_cmd_ret ----------------------------------------------------

TEST_F(ControlTest, SendCmdRetOutcomes) {
    FakeTerminal &t = linked_terminal(43);
    struct Case {
        const char *name;
        bool answered;
        std::string text;
        int32_t result;
        const char *ret_text;  // expected output text (nullptr: untouched)
    } cases[] = {
        {"answered", true, "state=ok", 0, "state=ok"},
        {"empty_text", true, "", 0, ""},
        {"text_of_1020", true, std::string(1020, 'a'), 0, nullptr},
        {"text_over_1020_gives_empty", true, std::string(1021, 'b'), 0, ""},
        {"no_answer", false, "", -3, nullptr},
    };
    for (const auto &c : cases) {
        answer(t, 5, [&c](const SentMessage &m) {
            if (!c.answered) return Bytes{};
            // The answer has type 6 and repeats the request number at 4, with the integer at 8 and
            // the text at 12. For a text of 1021 letters only the text is given up: the call
            // succeeds with the integer and an empty string.
            return Bytes(Msg(6, 12).u32(4, m.u32(4)).i32(8, -123).text(12, c.text));
        });
        int32_t ret_int = 55;
        std::string out(TESSEL_REPLY_TEXT_SIZE, '\0');
        std::strcpy(out.data(), "untouched");
        EXPECT_EQ(Tessel_send_cmd_ret(43, "get state", &ret_int, out.data(), c.answered ? kLongWait : 20),
                  c.result)
            << c.name;
        fake().drain();
        auto sent = fake().sent_of_type(43, 5);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().bytes.size(), 8u + 9u + 1u) << c.name;
        EXPECT_EQ(static_cast<int32_t>(sent.back().u32(4)), entry(43).request_seq.load()) << c.name;
        EXPECT_EQ(sent.back().text(8), "get state") << c.name;
        if (c.answered) {
            EXPECT_EQ(ret_int, -123) << c.name;
            // In an answered case a null ret_text means that the output must equal the text sent,
            // which saves spelling out the 1020 letters.
            EXPECT_EQ(std::string(out.c_str()), c.ret_text ? std::string(c.ret_text) : c.text) << c.name;
        } else {
            EXPECT_EQ(ret_int, 55) << c.name;
            EXPECT_STREQ(out.c_str(), "untouched") << c.name;
        }
    }
}

TEST_F(ControlTest, SendCmdRetIgnoresOlderNumbersAndReportsOverwrittenState) {
    FakeTerminal &t = linked_terminal(44);
    answer(t, 5, [](const SentMessage &m) {
        return Bytes(Msg(6, 12).u32(4, m.u32(4) - 1).i32(8, 1).text(12, "old"));
    });
    int32_t ret_int = 0;
    char out[TESSEL_REPLY_TEXT_SIZE] = "kept";
    // -3 means the wait ran out with the request still pending. Further down, -2 means it ran out
    // after op_state had been replaced by another operation. The outputs keep their contents in
    // both cases.
    EXPECT_EQ(Tessel_send_cmd_ret(44, "q", &ret_int, out, 20), -3);
    EXPECT_STREQ(out, "kept");
    fake().drain();

    // Another operation overwrote op_state during the wait.
    DeviceEntry &e = entry(44);
    fake().set_responder([&e](const SentMessage &m) {
        if (m.type() == 5) e.op_state = kOpLock;
    });
    EXPECT_EQ(Tessel_send_cmd_ret(44, "q", &ret_int, out, 40), -2);
    EXPECT_STREQ(out, "kept");
}

TEST_F(ControlTest, SendCmdRetEmptiesTheLastAnswerBeforeSending) {
    FakeTerminal &t = linked_terminal(45);
    answer(t, 5, [](const SentMessage &m) {
        return Bytes(Msg(6, 12).u32(4, m.u32(4)).i32(8, 9).text(12, "first"));
    });
    int32_t ret_int = 0;
    char out[TESSEL_REPLY_TEXT_SIZE];
    ASSERT_EQ(Tessel_send_cmd_ret(45, "a", &ret_int, out, kLongWait), 0);
    EXPECT_STREQ(entry(45).cmd_ret_text, "first");
    fake().set_responder(nullptr);
    // With no responder and no time to wait, this call can only fail. What it leaves in the entry
    // shows which fields were reset before sending: the text was, the integer was not.
    EXPECT_EQ(Tessel_send_cmd_ret(45, "b", &ret_int, out, 0), -3);
    EXPECT_STREQ(entry(45).cmd_ret_text, "");
    EXPECT_EQ(entry(45).cmd_ret_int.load(), 9);  // the integer keeps the last accepted answer
    // Null outputs are skipped, not written through.
    answer(t, 5,
           [](const SentMessage &m) { return Bytes(Msg(6, 12).u32(4, m.u32(4)).i32(8, 3).text(12, "z")); });
    EXPECT_EQ(Tessel_send_cmd_ret(45, "c", nullptr, nullptr, kLongWait), 0);
}

// ---- Tessel_lock_dev --------------------------------------------------------

TEST_F(ControlTest, LockSendsTheLowByteAndStoresTheReport) {
    FakeTerminal &t = linked_terminal(46);
    answer(t, 10, [](const SentMessage &m) {
        // Adding 100 makes the reported state differ from the requested one, so the checks can
        // tell that the terminal's report is stored and not the request.
        return Bytes(Msg(10, 4).u8(2, static_cast<uint8_t>(m.bytes[2] + 100)));
    });
    struct Case {
        int32_t islock;
        uint8_t sent;
    } cases[] = {{1, 1}, {0, 0}, {2, 2}, {256, 0}, {257, 1}, {-1, 255}};
    for (const auto &c : cases) {
        EXPECT_EQ(Tessel_lock_dev(46, c.islock, kLongWait), 0) << c.islock;
        fake().drain();
        const SentMessage m = fake().sent_of_type(46, 10).back();
        Bytes want(10, 0);
        want[0] = 10;
        want[2] = c.sent;
        EXPECT_EQ(m.bytes, want) << c.islock;
        // This 46 is the place of the lock state in the device record; that the device id is also
        // 46 has no bearing on it. The sum wraps in a byte, so for 255 the record holds 355 - 256
        // = 99.
        EXPECT_EQ(t.record().data()[46], static_cast<uint8_t>(c.sent + 100)) << c.islock;
    }
    DeviceInfo info;
    EXPECT_EQ(Tessel_get_online(46, 0, &info, 0), 1);
    EXPECT_EQ(info.lock_state, 255 + 100 - 256);  // the last report, as Tessel_get_online shows it

    fake().set_responder(nullptr);
    const size_t before = fake().sent_of_type(46, 10).size();
    EXPECT_EQ(Tessel_lock_dev(46, 1, 1), -2);
    // Even a time-out of 1 ms leads to both sendings.
    EXPECT_EQ(fake().sent_of_type(46, 10).size(), before + 2);
}

// ---- Tessel_set_datatime ----------------------------------------------------

TEST_F(ControlTest, ClockRequestCarriesThePackedTime) {
    FakeTerminal &t = linked_terminal(47);
    // The acknowledgement is a single byte without a request number.
    answer(t, 1, [](const SentMessage &) { return Bytes(Msg(15, 1)); });
    struct Case {
        const char *text;
        uint32_t packed;
    } cases[] = {
        {"2016-04-22 13:45:30", 0x412CDB5Eu},
        {"2016/04/22 13:45:30", 0x412CDB5Eu},
        {"2016-04-22 13:45", 0x412CDB40u},
        {"2016-04-22", 0x412C0000u},
        {"2064-01-01 00:00:00", (1u << 22) | (1u << 17)},                  // year modulo 64
        {"1999-12-31 00:00:00", (15u << 26) | (12u << 22) | (31u << 17)},  // before 2000: the year's low bits
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Tessel_set_datatime(47, c.text, kLongWait), 0) << c.text;
        fake().drain();
        const SentMessage m = fake().sent_of_type(47, 1).back();
        ASSERT_EQ(m.bytes.size(), 24u) << c.text;
        EXPECT_EQ(Bytes(m.bytes.begin(), m.bytes.begin() + 4), (Bytes{1, 0, 2, 0})) << c.text;
        EXPECT_EQ(m.u32(4), c.packed) << c.text;
        EXPECT_EQ(Bytes(m.bytes.begin() + 8, m.bytes.end()), Bytes(16, 0xFF)) << c.text;
    }
    const SentMessage example = fake().sent_of_type(47, 1).front();
    // The packed time travels with its lowest byte first.
    EXPECT_EQ(Bytes(example.bytes.begin() + 4, example.bytes.begin() + 8), (Bytes{0x5E, 0xDB, 0x2C, 0x41}));
}

TEST_F(ControlTest, ClockRefusesWhatIsNotADate) {
    linked_terminal(48);
    // The cast gives the null the type const char *, without which the list's element type could
    // not be deduced. The dates cover a day its month lacks, hour 24, month 13 and a wrong order
    // of parts.
    for (const char *text : {static_cast<const char *>(nullptr), "", "2016-02-30 10:00:00",
                             "2016-04-22 24:00:00", "2016-13-01", "22.04.2016", "tomorrow"}) {
        EXPECT_EQ(Tessel_set_datatime(48, text, kLongWait), -3) << (text ? text : "(null)");
    }
    EXPECT_EQ(fake().sent_count(), 0u);
    // The text is checked before the request is entered, so a refused date leaves the state idle
    // as well as sending nothing.
    EXPECT_EQ(entry(48).op_state.load(), kOpIdle);
}

TEST_F(ControlTest, ClockWithoutAcknowledgement) {
    FakeTerminal &t = linked_terminal(49);
    EXPECT_EQ(Tessel_set_datatime(49, "2016-04-22 13:45:30", 0), -2);
    EXPECT_EQ(fake().sent_of_type(49, 1).size(), 2u);
    // A type 15 that arrives while no clock request is pending changes nothing.
    entry(49).op_state = kOpCommand;
    t.send(Msg(15, 1));
    EXPECT_EQ(entry(49).op_state.load(), kOpCommand);
}

// ---- Tessel_set_ip ----------------------------------------------------------

Bytes at(const Bytes &b, size_t off, size_t n) {
    return Bytes(b.begin() + off, b.begin() + off + n);
}

TEST_F(ControlTest, AddressMessage) {
    // No device entry needed: dev_id 555 was never linked.
    EXPECT_EQ(Tessel_set_ip(555, "192.168.1.10", "255.255.255.0", "192.168.1.1"), 0);
    auto calls = fake().nolinks();
    ASSERT_EQ(calls.size(), 1u);
    const NolinkCall &c = calls[0];
    EXPECT_EQ(c.dev_id, 555u);
    EXPECT_EQ(c.ip, "0.0.0.0");
    EXPECT_EQ(c.port, 3350);
    EXPECT_EQ(c.timeout_ms, 500);
    ASSERT_EQ(c.bytes.size(), 32u);
    EXPECT_EQ(at(c.bytes, 0, 2), (Bytes{1, 0}));
    EXPECT_EQ(at(c.bytes, 2, 4), (Bytes{10, 1, 168, 192}));
    EXPECT_EQ(at(c.bytes, 6, 4), (Bytes{0, 255, 255, 255}));
    EXPECT_EQ(at(c.bytes, 10, 4), (Bytes{1, 1, 168, 192}));
    EXPECT_EQ(at(c.bytes, 14, 2), (Bytes{0x16, 0x0D}));  // 3350
    EXPECT_EQ(at(c.bytes, 16, 16), Bytes(16, 0));
    EXPECT_EQ(fake().sent_count(), 0u);

    // An acknowledgement result of 0 counts as no answer and gives -2, while the nonzero 7 counts
    // as success.
    fake().set_nolink_ack_result(0);
    EXPECT_EQ(Tessel_set_ip(555, "192.168.1.10", "255.255.255.0", "192.168.1.1"), -2);
    fake().set_nolink_ack_result(7);
    EXPECT_EQ(Tessel_set_ip(555, "192.168.1.10", "255.255.255.0", "192.168.1.1"), 0);
}

struct AddressCase {
    const char *text;
    Bytes wire;  // bytes 2..5 of the address message
};

class AddressText : public ControlTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressText, ReadsAsInetAddr) {
    const AddressCase &c = GetParam();
    // The mask and gateway are fixed, so only bytes 2 to 5 of the message vary between cases.
    EXPECT_EQ(Tessel_set_ip(1, c.text, "0.0.0.0", "0.0.0.0"), 0);  // sent even when the text is bad
    auto calls = fake().nolinks();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(at(calls[0].bytes, 2, 4), c.wire) << (c.text ? c.text : "(null)");
}

const Bytes kBad{0xFF, 0xFF, 0xFF, 0xFF};

// With fewer than four parts the last one fills the remaining bytes. In 10.1.515 the 515 is 0x0203
// and gives 03, 02 ahead of 1 and 10; in 10.65536 the 65536 is 0x010000 and gives 0, 0, 1. A
// leading 0 means octal, so 012 is 10 while 08 is unreadable, and 4294967296 is one more than 32
// bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Texts, AddressText,
    ::testing::Values(AddressCase{"192.168.1.10", {10, 1, 168, 192}}, AddressCase{"0.0.0.0", {0, 0, 0, 0}},
                      AddressCase{"10.0.0.1 ", {1, 0, 0, 10}},       // trailing blank
                      AddressCase{"10.1.515", {0x03, 0x02, 1, 10}},  // last part fills 16 bits
                      AddressCase{"10.65536", {0, 0, 1, 10}},        // 24 bits
                      AddressCase{"167772161", {1, 0, 0, 10}},       // one 32-bit number
                      AddressCase{"0x0A.0.0.012", {10, 0, 0, 10}},   // hex and octal parts
                      AddressCase{"255.255.255.255", kBad}, AddressCase{"256.1.1.1", kBad},
                      AddressCase{"1.2.3.256", kBad}, AddressCase{"1.2.65536", kBad},
                      AddressCase{"1.2.3.4.5", kBad}, AddressCase{"1.2.3.", kBad},
                      AddressCase{".1.2.3", kBad}, AddressCase{"1..2.3", kBad}, AddressCase{"1.2.3.4x", kBad},
                      AddressCase{"08.1.1.1", kBad}, AddressCase{"0x.1.1.1", kBad},
                      AddressCase{"4294967296", kBad}, AddressCase{"-1.2.3.4", kBad},
                      AddressCase{"host.local", kBad}, AddressCase{"", kBad}, AddressCase{nullptr, kBad}));

}  // namespace
}  // namespace nuv::test
