#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "push/record_inbox.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr int32_t kTypeA = 1;  // device type whose kind 1 records reach the host
constexpr int32_t kTypeB = 2;  // device type whose kind 0, sub-type 1 or 2 records reach the host

Bytes record_msg(uint8_t kind, uint8_t sub, uint32_t number, const std::string &text) {
    return Msg(12, 8).u8(2, kind).u8(3, sub).u32(4, number).text(8, text);
}

Bytes ack_bytes(uint8_t kind, uint32_t number) {
    Bytes b(13, 0);
    b[0] = 12;
    b[2] = kind;
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(number >> (8 * i));
    return b;
}

struct Taken {
    int32_t rc;
    int32_t type;
    std::string line;
};

class RecordStreamTest : public LibraryTest {
protected:
    DeviceEntry &entry(uint32_t id) { return *runtime().table.find(id); }
    std::vector<SentMessage> acks(uint32_t id) { return fake().sent_of_type(id, 12); }

    Taken take(uint32_t id, int32_t timeout = 0) {
        Taken t{0, -99, {}};
        char buf[TESSEL_REPLY_TEXT_SIZE + 16];
        std::memset(buf, 0x7f, sizeof buf);
        t.rc = Tessel_get_record(static_cast<int32_t>(id), &t.type, buf, timeout);
        if (t.rc == 0) {
            const void *nul = std::memchr(buf, 0, TESSEL_REPLY_TEXT_SIZE);
            EXPECT_NE(nul, nullptr) << "line not terminated inside the 1021-byte buffer";
            if (nul) t.line.assign(buf, static_cast<size_t>(static_cast<const char *>(nul) - buf));
        }
        return t;
    }
};

TEST_F(RecordStreamTest, ThreeLinesInOrderThenOneAcknowledgement) {
    FakeTerminal &t = linked_terminal(21, kTypeA);
    t.send(record_msg(1, 4, 0x01020304, "line A\nline B\nline C"));
    EXPECT_EQ(record_inbox(entry(21)).pending.load(), 1);
    EXPECT_TRUE(acks(21).empty());  // stored, not answered yet
    for (const char *want : {"line A", "line B"}) {
        Taken got = take(21);
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.line, want);
        EXPECT_EQ(got.type, 4);
        EXPECT_TRUE(acks(21).empty()) << want;
    }
    Taken last = take(21);
    EXPECT_EQ(last.rc, 0);
    EXPECT_EQ(last.line, "line C");
    auto sent = acks(21);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, ack_bytes(1, 0x01020304));
    EXPECT_EQ(record_inbox(entry(21)).pending.load(), 0);
    EXPECT_EQ(take(21).rc, TESSEL_E_TIMEOUT);  // nothing left, timeout 0
    EXPECT_EQ(acks(21).size(), 1u);
}

// How a text is cut into lines, in automatic mode: the acknowledgement goes out
// with the last line and not before.
TEST_F(RecordStreamTest, LineSplitting) {
    const std::string long_text(1100, 'x');
    struct Case {
        const char *name;
        std::string text;
        bool terminated;  // false: the text runs to the message's end without a NUL
        std::vector<std::string> lines;
    } cases[] = {
        {"cr_lf_rest_is_dropped", "A\r\n", true, {"A\r"}},
        {"rest_of_3_dropped", "line A\nxyz", true, {"line A"}},
        {"rest_of_4_dropped", "line A\nwxyz", true, {"line A"}},
        {"rest_of_5_is_a_line", "line A\nvwxyz", true, {"line A", "vwxyz"}},
        {"empty_text", "", true, {""}},
        {"empty_first_line", "\nsecond line", true, {"", "second line"}},
        {"1100_characters_cut_to_1020", long_text, true, {std::string(1020, 'x')}},
        {"unterminated_at_message_end", "line A\nline B", false, {"line A", "line B"}},
        {"text_ends_at_first_nul", std::string("line A\0line B", 13), true, {"line A"}},
    };
    FakeTerminal &t = linked_terminal(22, kTypeA);
    uint32_t number = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        Bytes m = Msg(12, 8).u8(2, 1).u8(3, 0).u32(4, number);
        m.insert(m.end(), c.text.begin(), c.text.end());
        if (c.terminated) m.push_back(0);
        t.send(m);
        const size_t acks_before = acks(22).size();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(acks(22).size(), acks_before) << "acknowledged before line " << i;
            Taken got = take(22);
            ASSERT_EQ(got.rc, 0) << "line " << i;
            EXPECT_EQ(got.line, c.lines[i]) << "line " << i;
        }
        auto sent = acks(22);
        ASSERT_EQ(sent.size(), acks_before + 1);
        EXPECT_EQ(sent.back().bytes, ack_bytes(1, number));
        EXPECT_EQ(take(22).rc, TESSEL_E_TIMEOUT);
    }
}

TEST_F(RecordStreamTest, AcknowledgeOnRequestHoldsEachLine) {
    FakeTerminal &t = linked_terminal(23, kTypeA);
    ASSERT_EQ(Tessel_record_mode(1), 0);
    t.send(record_msg(1, 7, 55, "line A\nline B\nline C"));
    for (int i = 0; i < 2; ++i) {
        Taken got = take(23);
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.line, "line A");  // the same line until confirmed
        EXPECT_EQ(got.type, 7);
    }
    // Confirming a line with more to come sends nothing.
    EXPECT_EQ(Tessel_record_ack(23), 0);
    EXPECT_TRUE(acks(23).empty());
    EXPECT_EQ(take(23).line, "line B");
    EXPECT_EQ(Tessel_record_ack(23), 0);
    EXPECT_EQ(take(23).line, "line C");
    EXPECT_EQ(take(23).line, "line C");
    EXPECT_TRUE(acks(23).empty());  // the last line is held, not yet confirmed
    EXPECT_EQ(record_inbox(entry(23)).pending.load(), 1);
    EXPECT_EQ(Tessel_record_ack(23), 0);
    auto sent = acks(23);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, ack_bytes(1, 55));
    EXPECT_EQ(take(23).rc, TESSEL_E_TIMEOUT);
    // With nothing pending a confirmation repeats the last acknowledgement.
    EXPECT_EQ(Tessel_record_ack(23), 0);
    sent = acks(23);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes, ack_bytes(1, 55));
}

TEST_F(RecordStreamTest, AcknowledgeOnRequestEdgeLines) {
    FakeTerminal &t = linked_terminal(24, kTypeA);
    Tessel_record_mode(5);
    // An empty text is acknowledged by the call that takes it.
    t.send(record_msg(1, 0, 1, ""));
    Taken got = take(24);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.line, "");
    ASSERT_EQ(acks(24).size(), 1u);
    EXPECT_EQ(acks(24)[0].u32(4), 1u);
    // An empty line ended by a line feed is a line: held like any other.
    t.send(record_msg(1, 0, 2, "\nsecond line"));
    EXPECT_EQ(take(24).line, "");
    EXPECT_EQ(take(24).line, "");
    EXPECT_EQ(Tessel_record_ack(24), 0);
    EXPECT_EQ(take(24).line, "second line");
    EXPECT_EQ(acks(24).size(), 1u);
    EXPECT_EQ(Tessel_record_ack(24), 0);
    ASSERT_EQ(acks(24).size(), 2u);
    EXPECT_EQ(acks(24)[1].u32(4), 2u);
}

TEST_F(RecordStreamTest, RecordAckResults) {
    linked_terminal(25, kTypeA);
    EXPECT_EQ(Tessel_record_ack(25), TESSEL_E_NO_DEVICE);  // automatic mode
    Tessel_record_mode(1);
    EXPECT_EQ(Tessel_record_ack(999), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_record_ack(0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_record_ack(25), 0);
    Tessel_record_mode(0);
    EXPECT_EQ(Tessel_record_ack(25), TESSEL_E_NO_DEVICE);
}

// Both ways of acknowledging send with the inbox free: a record arriving on a
// link server thread during the send is stored at once, not held behind it.
TEST_F(RecordStreamTest, AcknowledgementsAreSentWithTheInboxUnlocked) {
    FakeTerminal &t = linked_terminal(27, kTypeA);
    struct Case {
        int32_t mode;
        bool by_record_ack;
    };
    uint32_t number = 20;
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        Tessel_record_mode(c.mode);
        t.send(record_msg(1, 0, number, "line"));
        std::atomic<int> stored_during_send{-1};
        std::atomic<bool> stored{false};
        std::thread link_thread;  // joined after the acknowledging call, so a held lock fails the case, not hangs it
        fake().set_send_probe([&](const SentMessage &m) {
            if (m.dev_id != 27 || m.bytes.empty() || m.bytes[0] != 12 || link_thread.joinable()) return;
            link_thread = std::thread([&] {
                t.send(record_msg(1, 0, number + 1, "next"));
                stored = true;
            });
            // Under the inbox lock the store would wait for this send to end.
            for (int i = 0; i < 3000 && !stored; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stored_during_send = stored ? 1 : 0;
        });
        // Automatic mode acknowledges as the line is taken, the other on Tessel_record_ack.
        ASSERT_EQ(take(27).line, "line");
        if (c.by_record_ack) {
            EXPECT_EQ(Tessel_record_ack(27), 0);
        }
        fake().set_send_probe(nullptr);
        if (link_thread.joinable()) link_thread.join();
        EXPECT_EQ(stored_during_send.load(), 1) << "mode " << c.mode;
        EXPECT_EQ(take(27).line, "next");
        if (c.by_record_ack) {
            EXPECT_EQ(Tessel_record_ack(27), 0);
        }
        number += 2;
    }
}

// A reader already waiting in Tessel_get_record is handed the line by the
// record handler, which also sends the acknowledgement the line makes due,
// before the reader returns and from the thread that delivered the record.
TEST_F(RecordStreamTest, WaitingReaderIsHandedTheLine) {
    struct Case {
        const char *name;
        int32_t mode;
        const char *text;
        const char *line;   // what the waiting reader returns
        bool acknowledged;  // by the handler, before the reader returns
    };
    const Case cases[] = {
        {"automatic, one line", 0, "only line", "only line", true},
        {"automatic, more lines follow", 0, "first\nsecond line", "first", false},
        {"acknowledge on request", 1, "held line", "held line", false},
    };
    FakeTerminal &t = linked_terminal(28, kTypeA);
    uint32_t number = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tessel_record_mode(c.mode);
        const size_t acks_before = acks(28).size();
        Taken got{};
        std::atomic<bool> returned{false};
        std::thread reader([&] {
            got = take(28, 5000);
            returned = true;
        });
        auto registered = [&] {
            RecordInbox &inbox = record_inbox(entry(28));
            platform::LockGuard guard(inbox.lock);
            return inbox.waiter != nullptr;
        };
        for (int i = 0; i < 2000 && !registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(registered());
        std::thread::id sender;
        fake().set_send_probe([&](const SentMessage &m) {
            if (m.type() == 12) sender = std::this_thread::get_id();
        });
        t.send(record_msg(1, 0, ++number, c.text));
        // The delivery has returned: the handler's part is done.
        EXPECT_EQ(acks(28).size() - acks_before, c.acknowledged ? 1u : 0u);
        if (c.acknowledged) {
            EXPECT_EQ(sender, std::this_thread::get_id());
            EXPECT_EQ(acks(28).back().bytes, ack_bytes(1, number));
        }
        reader.join();
        fake().set_send_probe(nullptr);
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.line, c.line);
        // What is left is taken as without the hand-over.
        if (c.mode == 1) {
            EXPECT_EQ(take(28).line, c.line);  // held until confirmed
            EXPECT_EQ(Tessel_record_ack(28), 0);
        } else if (!c.acknowledged) {
            EXPECT_EQ(take(28).line, "second line");
        }
        EXPECT_EQ(record_inbox(entry(28)).pending.load(), 0);
        EXPECT_EQ(acks(28).size() - acks_before, 1u);
    }
}

// A reader that times out leaves no waiter behind: the next record is stored
// for the next call, not handed to a reader that is gone.
TEST_F(RecordStreamTest, TimedOutReaderLeavesNoWaiter) {
    FakeTerminal &t = linked_terminal(29, kTypeA);
    EXPECT_EQ(take(29, 20).rc, TESSEL_E_TIMEOUT);
    {
        RecordInbox &inbox = record_inbox(entry(29));
        platform::LockGuard guard(inbox.lock);
        EXPECT_EQ(inbox.waiter, nullptr);
    }
    t.send(record_msg(1, 0, 5, "later"));
    EXPECT_TRUE(acks(29).empty());
    EXPECT_EQ(take(29).line, "later");
    EXPECT_EQ(acks(29).size(), 1u);
}

// The hand-over ends by setting the inbox's event, which may come after its
// reader returned; a later reader that wakes to such a set with nothing given
// waits on for the rest of its time instead of giving up.
TEST_F(RecordStreamTest, StraySetDoesNotEndAWaitingReader) {
    FakeTerminal &t = linked_terminal(33, kTypeA);
    RecordInbox &inbox = record_inbox(entry(33));
    auto registered = [&] {
        platform::LockGuard guard(inbox.lock);
        return inbox.waiter != nullptr;
    };
    std::atomic<bool> returned{false};
    Taken got{};
    std::thread reader([&] {
        got = take(33, 3000);
        returned = true;
    });
    for (int i = 0; i < 2000 && !registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(registered());
    inbox.event.set();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "the reader gave up on a set that gave it nothing";
    EXPECT_TRUE(registered());
    t.send(record_msg(1, 0, 9, "after the stray set"));
    reader.join();
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.line, "after the stray set");
    EXPECT_EQ(acks(33).size(), 1u);
}

// A held line belongs to the record it came from: a record with a new number
// (the terminal moved on) starts from its own first line, and a confirmation
// meant for the old line does not acknowledge the new record unread.
TEST_F(RecordStreamTest, NewRecordReplacesHeldLine) {
    FakeTerminal &t = linked_terminal(26, kTypeA);
    Tessel_record_mode(1);
    t.send(record_msg(1, 0, 10, "old line A\nold line B"));
    EXPECT_EQ(take(26).line, "old line A");
    t.send(record_msg(1, 0, 11, "new record"));
    EXPECT_EQ(Tessel_record_ack(26), 0);  // the host confirms what it saw: the old line
    EXPECT_TRUE(acks(26).empty());
    EXPECT_EQ(record_inbox(entry(26)).pending.load(), 1);
    EXPECT_EQ(take(26).line, "new record");
    EXPECT_EQ(Tessel_record_ack(26), 0);
    auto sent = acks(26);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, ack_bytes(1, 11));

    // Automatic mode: the unread rest of a replaced record is not handed out.
    Tessel_record_mode(0);
    t.send(record_msg(1, 0, 12, "first line\nsecond line"));
    EXPECT_EQ(take(26).line, "first line");
    t.send(record_msg(1, 0, 13, "only line"));
    EXPECT_EQ(take(26).line, "only line");
    ASSERT_EQ(acks(26).size(), 2u);
    EXPECT_EQ(acks(26)[1].u32(4), 13u);
}

TEST_F(RecordStreamTest, UndeliverableKindsAreAcknowledgedAtOnce) {
    struct Case {
        int32_t device_type;
        uint8_t kind, sub;
        bool to_host;
    } cases[] = {
        {kTypeB, 0, 1, true},  {kTypeB, 0, 2, true},  {kTypeB, 0, 3, false}, {kTypeB, 0, 0, false},
        {kTypeB, 1, 1, false}, {kTypeB, 6, 1, false}, {kTypeA, 1, 0, true},  {kTypeA, 1, 9, true},
        {kTypeA, 0, 1, false}, {kTypeA, 2, 1, false}, {3, 1, 1, false},      {0, 0, 1, false},
    };
    uint32_t id = 300;
    for (const auto &c : cases) {
        ++id;
        SCOPED_TRACE(testing::Message() << "type " << c.device_type << " kind " << int(c.kind) << " sub "
                                        << int(c.sub));
        FakeTerminal &t = linked_terminal(id, c.device_type);
        t.send(record_msg(c.kind, c.sub, 77, "some record"));
        EXPECT_EQ(record_inbox(entry(id)).pending.load(), c.to_host ? 1 : 0);
        if (c.to_host) {
            EXPECT_TRUE(acks(id).empty());
            EXPECT_EQ(take(id).line, "some record");
        } else {
            auto sent = acks(id);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].bytes, ack_bytes(c.kind, 77));
            EXPECT_EQ(take(id).rc, TESSEL_E_TIMEOUT);
        }
    }
}

TEST_F(RecordStreamTest, MalformedRecordsAreDroppedUnanswered) {
    FakeTerminal &t = linked_terminal(27, kTypeA);
    t.send(record_msg(7, 0, 5, "kind seven"));
    t.send(record_msg(255, 0, 6, "kind 255"));
    t.send(Msg(12, 7).u8(2, 1).u8(3, 0));  // too short to hold the number
    EXPECT_TRUE(acks(27).empty());
    EXPECT_EQ(record_inbox(entry(27)).pending.load(), 0);
    // A message of exactly 8 bytes is an empty record.
    t.send(Msg(12, 8).u8(2, 1).u32(4, 9));
    Taken got = take(27);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.line, "");
    ASSERT_EQ(acks(27).size(), 1u);
}

TEST_F(RecordStreamTest, RepeatsOfPendingAndAcknowledgedRecords) {
    FakeTerminal &t = linked_terminal(28, kTypeA);
    // Number 0 on a fresh entry repeats an acknowledged record: answered, not stored.
    t.send(record_msg(1, 0, 0, "zero on fresh entry"));
    ASSERT_EQ(acks(28).size(), 1u);
    EXPECT_EQ(acks(28)[0].bytes, ack_bytes(1, 0));
    EXPECT_EQ(record_inbox(entry(28)).pending.load(), 0);

    t.send(record_msg(1, 0, 40, "original text"));
    t.send(record_msg(1, 0, 40, "repeat with other text"));  // pending repeat: ignored
    EXPECT_EQ(acks(28).size(), 1u);
    EXPECT_EQ(take(28).line, "original text");
    ASSERT_EQ(acks(28).size(), 2u);
    // The same number again after the acknowledgement: answered again, not stored.
    t.send(record_msg(1, 0, 40, "original text"));
    ASSERT_EQ(acks(28).size(), 3u);
    EXPECT_EQ(acks(28)[2].bytes, ack_bytes(1, 40));
    EXPECT_EQ(take(28).rc, TESSEL_E_TIMEOUT);
    // A message that reuses a sequence number is dropped before it is looked at.
    const int32_t seq = t.send(record_msg(1, 0, 41, "record 41"));
    t.send_as(seq, record_msg(1, 0, 40, "stale"));
    EXPECT_EQ(acks(28).size(), 3u);
    EXPECT_EQ(take(28).line, "record 41");
    EXPECT_EQ(acks(28).size(), 4u);
}

// Number 0 after a nonzero number is a record like any other: delivered and
// acknowledged, so the terminal can go on.
TEST_F(RecordStreamTest, RecordNumberZeroAfterOthersIsAcknowledged) {
    FakeTerminal &t = linked_terminal(29, kTypeA);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Tessel_record_mode(mode);
        t.send(record_msg(1, 0, 5, "record five"));
        EXPECT_EQ(take(29).line, "record five");
        if (mode) Tessel_record_ack(29);
        const size_t before = acks(29).size();
        t.send(record_msg(1, 0, 0, "record zero"));
        EXPECT_EQ(acks(29).size(), before);  // stored, not a repeat
        Taken got = take(29);
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.line, "record zero");
        if (mode) {
            EXPECT_EQ(Tessel_record_ack(29), 0);
        }
        auto sent = acks(29);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().bytes, ack_bytes(1, 0));
        EXPECT_EQ(record_inbox(entry(29)).pending.load(), 0);
        // Its repeat is now a repeat of an acknowledged record.
        t.send(record_msg(1, 0, 0, "record zero"));
        EXPECT_EQ(acks(29).size(), before + 2);
        EXPECT_EQ(take(29).rc, TESSEL_E_TIMEOUT);
    }
}

TEST_F(RecordStreamTest, ReaderArgumentsAndSecondReader) {
    FakeTerminal &t = linked_terminal(30, kTypeA);
    int32_t type = 0;
    char buf[TESSEL_REPLY_TEXT_SIZE];
    EXPECT_EQ(Tessel_get_record(999, &type, buf, 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_get_record(0, &type, buf, 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_get_record(30, nullptr, buf, 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_get_record(30, &type, nullptr, 0), TESSEL_E_REFUSED);

    // A first reader waits for a record; a second one for the same device is refused.
    std::atomic<bool> done{false};
    Taken first{};
    std::thread reader([&] {
        first = take(30, 3000);
        done = true;
    });
    for (int i = 0; i < 2000 && record_inbox(entry(30)).reader_busy.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(record_inbox(entry(30)).reader_busy.load(), 1);
    EXPECT_EQ(take(30).rc, TESSEL_E_REFUSED);
    EXPECT_FALSE(done.load());
    t.send(record_msg(1, 3, 8, "woken reader"));
    reader.join();
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.line, "woken reader");
    EXPECT_EQ(first.type, 3);
    EXPECT_EQ(acks(30).size(), 1u);
    // The claim is given back on every return.
    EXPECT_EQ(take(30).rc, TESSEL_E_TIMEOUT);
    EXPECT_EQ(take(30, 20).rc, TESSEL_E_TIMEOUT);
    EXPECT_EQ(record_inbox(entry(30)).reader_busy.load(), 0);
}

TEST_F(RecordStreamTest, SelectWithNothingPending) {
    linked_terminal(31, kTypeA);
    int32_t id = 77;
    EXPECT_EQ(Tessel_select_record(&id, 0), TESSEL_E_TIMEOUT);
    EXPECT_EQ(id, 0);
    id = 77;
    EXPECT_EQ(Tessel_select_record(&id, 20), TESSEL_E_TIMEOUT);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(Tessel_select_record(nullptr, 0), TESSEL_E_REFUSED);
}

TEST_F(RecordStreamTest, SelectWakesOnRecord) {
    FakeTerminal &t = linked_terminal(32, kTypeA);
    int32_t id = 0;
    int32_t rc = 0;
    std::thread selector([&] { rc = Tessel_select_record(&id, 3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.send(record_msg(1, 0, 1, "wake up"));
    selector.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(id, 32);
}

// Round robin over the table: every terminal with a record gets its turn,
// including two in one bucket, before any comes round again.
TEST_F(RecordStreamTest, SelectGoesRoundRobin) {
    const uint32_t ids[] = {2, 1, 257};  // 1 and 257 share bucket 1
    std::vector<FakeTerminal *> terms;
    for (uint32_t id : ids) terms.push_back(&linked_terminal(id, kTypeA));
    uint32_t number = 0;
    for (auto *t : terms) t->send(record_msg(1, 0, ++number, "record"));
    std::vector<int32_t> order;
    for (int round = 0; round < 6; ++round) {
        int32_t id = 0;
        ASSERT_EQ(Tessel_select_record(&id, 0), 0);
        order.push_back(id);
        EXPECT_EQ(take(static_cast<uint32_t>(id)).rc, 0);
        for (auto *t : terms)
            if (t->dev_id() == static_cast<uint32_t>(id)) t->send(record_msg(1, 0, ++number, "next record"));
    }
    EXPECT_EQ(order, (std::vector<int32_t>{1, 257, 2, 1, 257, 2}));
}

TEST_F(RecordStreamTest, SelectSkipsSilentTerminal) {
    TestClock::set(10000);
    FakeTerminal &quiet = linked_terminal(41, kTypeA);
    FakeTerminal &busy = linked_terminal(42, kTypeA);
    quiet.send(record_msg(1, 0, 1, "quiet record"));  // last heard at 10000
    TestClock::set(10000 + 79999);
    busy.send(record_msg(1, 0, 1, "busy record"));
    int32_t id = 0;
    ASSERT_EQ(Tessel_select_record(&id, 0), 0);
    EXPECT_EQ(id, 41);  // 79999 ms of silence: still online
    TestClock::set(10000 + 80000);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Tessel_select_record(&id, 0), 0);
        EXPECT_EQ(id, 42);
    }
    EXPECT_EQ(take(42).rc, 0);
    EXPECT_EQ(Tessel_select_record(&id, 0), TESSEL_E_TIMEOUT);
    EXPECT_EQ(id, 0);
    // Skipped by the scan, but still there for a direct read.
    EXPECT_EQ(take(41).line, "quiet record");
}

// A terminal that behaves like a real one (sends a record, repeats it with a
// fresh sequence number until it sees the acknowledgement, then sends the next)
// against a host thread that selects, reads and, in the second mode, confirms.
class RecordStreamConcurrency : public RecordStreamTest, public testing::WithParamInterface<int> {};

TEST_P(RecordStreamConcurrency, EveryRecordOnceInOrder) {
    constexpr uint32_t kRecords = 10000;
    const int mode = GetParam() & 1;
    // Either select, then take without waiting, or wait in Tessel_get_record
    // itself, where the record handler hands the line over.
    const bool reader_waits = (GetParam() & 2) != 0;
    Tessel_record_mode(mode);
    FakeTerminal &t = linked_terminal(50, kTypeA);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };

    std::atomic<bool> terminal_done{false};
    std::atomic<uint32_t> resends{0};
    std::thread terminal([&] {
        size_t seen = 0;  // sent messages already looked at
        for (uint32_t n = 1; n <= kRecords && in_time(); ++n) {
            const Bytes m = record_msg(1, 0, n, "record " + std::to_string(n) + "\nsecond " + std::to_string(n));
            t.send(m);
            // Repeated at once as by an impatient timer, so repeats meet the
            // record both while the host has it and after its acknowledgement.
            t.send(m);
            bool acked = false;
            while (!acked && in_time()) {
                auto next = fake().wait_sent(seen + 1, 5);
                if (!next) {
                    t.send(m);  // no answer yet: repeat, same number, new sequence
                    ++resends;
                    continue;
                }
                ++seen;
                acked = next->dev_id == 50 && next->type() == 12 && next->u32(4) == n;
            }
        }
        terminal_done = true;
    });

    std::vector<std::string> lines;
    lines.reserve(2 * kRecords);
    while (lines.size() < 2 * kRecords && in_time()) {
        int32_t id = 50;
        if (!reader_waits && Tessel_select_record(&id, 20) != 0) continue;
        Taken got = take(static_cast<uint32_t>(id), reader_waits ? 20 : 0);
        if (got.rc != 0) continue;
        lines.push_back(got.line);
        if (mode && Tessel_record_ack(id) != 0) {
            ADD_FAILURE() << "Tessel_record_ack refused";
            break;
        }
    }
    terminal.join();
    EXPECT_TRUE(terminal_done.load());

    ASSERT_EQ(lines.size(), 2 * kRecords);
    for (uint32_t n = 1; n <= kRecords; ++n) {
        ASSERT_EQ(lines[2 * (n - 1)], "record " + std::to_string(n));
        ASSERT_EQ(lines[2 * (n - 1) + 1], "second " + std::to_string(n));
    }
    // Every record acknowledged, in order; repeats answered only for records already acknowledged.
    auto sent = acks(50);
    uint32_t expected = 1;
    for (const auto &a : sent) {
        ASSERT_EQ(a.bytes.size(), 13u);
        if (a.u32(4) == expected) {
            ++expected;
        } else {
            ASSERT_EQ(a.u32(4), expected - 1) << "acknowledgement out of order";
        }
    }
    EXPECT_EQ(expected, kRecords + 1);
    RecordProperty("resends", static_cast<int>(resends.load()));
    RecordProperty("acknowledgements", static_cast<int>(sent.size()));
}

INSTANTIATE_TEST_SUITE_P(BothModes, RecordStreamConcurrency, testing::Values(0, 1, 2, 3),
                         [](const testing::TestParamInfo<int> &param_info) {
                             std::string name = param_info.param & 1 ? "AcknowledgeOnRequest" : "Automatic";
                             return name + (param_info.param & 2 ? "WaitingReader" : "Select");
                         });

}  // namespace
}  // namespace nuv::test
