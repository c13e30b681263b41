/*
 * Feeds messages from a fake terminal into dispatch and checks what each one leaves behind in the
 * device's entry: counters, the pending operation's state, events, the last-seen stamp and the
 * sequence marks. Messages are handled on the sending thread, so a test can check the entry as
 * soon as the send returns. The tests set the pending operation by hand instead of starting a real
 * request, then send the answer that should or should not settle it. Later tests turn to the busy
 * slots, first claimed directly and then by pulls racing from two threads, and to the pause that
 * holds a callback back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/dispatch.h"
#include "core/op_state.h"
#include "support/doc_terminal.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

class DispatchTest : public LibraryTest {
protected:
    // Dereferences the lookup unchecked, and the lookup gives null for a device without an entry,
    // so link the terminal or create the entry before calling this.
    DeviceEntry &entry(uint32_t id) { return *runtime().table.find(id); }
};

TEST_F(DispatchTest, LinkReportCreatesEntryAndWakesConnect) {
    FakeTerminal t(77, 2);
    DeviceEntry *e = runtime().table.find_or_create(77);
    e->op_state = kOpLinking;
    // Both events are cleared first, so finding them set at the end can only come from the link
    // report.
    e->op_event.reset();
    runtime().online_event.reset();
    TestClock::set(5555);
    t.link();
    EXPECT_EQ(e->device_record.load(), t.record().data());
    EXPECT_EQ(e->device_type.load(), 2);
    EXPECT_EQ(e->last_seen.load(), 5555u);
    EXPECT_EQ(e->came_online.load(), 1);
    EXPECT_EQ(e->op_state.load(), kOpIdle);
    EXPECT_TRUE(e->op_event.is_set());
    EXPECT_TRUE(runtime().online_event.is_set());
}

TEST_F(DispatchTest, LinkReportLeavesOtherPendingRequestAlone) {
    FakeTerminal &t = linked_terminal(9);
    entry(9).op_state = kOpCommand;
    t.link();
    EXPECT_EQ(entry(9).op_state.load(), kOpCommand);
}

TEST_F(DispatchTest, LengthLimitIs1400) {
    linked_terminal(3);
    TestClock::set(2000);
    Bytes at_limit = Msg(2, 1400).i32(4, 11).i32(8, 12);
    fake().deliver(3, at_limit, 1);
    EXPECT_EQ(entry(3).remain_record.load(), 11);
    EXPECT_EQ(entry(3).last_seen.load(), 2000u);
    TestClock::set(3000);
    Bytes over = Msg(2, 1401).i32(4, 99).i32(8, 99);
    // Sent with number 2, above the 1 just used, so the length alone explains why this message is
    // dropped.
    fake().deliver(3, over, 2);
    EXPECT_EQ(entry(3).remain_record.load(), 11);
    EXPECT_EQ(entry(3).last_seen.load(), 2000u);  // not even stamped
}

TEST_F(DispatchTest, UnknownDeviceCreatesNothing) {
    fake().deliver(1234, Msg(2, 12).i32(4, 5), 1);
    EXPECT_EQ(runtime().table.find(1234), nullptr);
}

TEST_F(DispatchTest, IgnoredAndUnknownTypesOnlyStampLastSeen) {
    linked_terminal(4);
    for (int type : {0, 3, 5, 7, 8, 9, 11, 17, 200, 255}) {
        // The clock moves on before each message, so a stamp left by the previous type cannot pass
        // for this one's.
        TestClock::advance(10);
        Bytes m = Msg(static_cast<uint8_t>(type), 64).i32(4, 1).i32(8, 1);
        fake().deliver(4, m, 1);
        EXPECT_EQ(entry(4).last_seen.load(), TestClock::now()) << type;
        EXPECT_EQ(entry(4).remain_record.load(), 0) << type;
        EXPECT_EQ(entry(4).control_seq, 0) << type;  // no mark raised by an ignored type
    }
}

TEST_F(DispatchTest, SequenceMarksArePerChannel) {
    FakeTerminal &t = linked_terminal(5);
    // Type 2 (control channel) with number 1, then the same number again.
    t.send_as(1, Msg(2, 12).i32(4, 10).i32(8, 20));
    // Carries different counts under the used number 1: remain_record staying at 10 shows the
    // repeat was dropped, not applied again with equal values.
    t.send_as(1, Msg(2, 12).i32(4, 11).i32(8, 21));
    EXPECT_EQ(entry(5).remain_record.load(), 10);
    // Number 1 on the command-return channel is fresh there.
    entry(5).op_state = kOpCommandReturn;
    // Bytes 4 to 7 repeat the entry's current request number, which ties the answer to the pending
    // request. Number 1 is already used up on the control channel, so settling here proves this
    // channel keeps its own mark.
    t.send_as(1, Msg(6, 16).i32(4, entry(5).request_seq.load()).i32(8, 3));
    EXPECT_EQ(entry(5).op_state.load(), kOpIdle);
    EXPECT_EQ(entry(5).cmd_ret_seq, 1);
    // An older number is stale; a negative number never passes a fresh mark.
    t.send_as(0, Msg(2, 12).i32(4, 30).i32(8, 30));
    t.send_as(-5, Msg(2, 12).i32(4, 31).i32(8, 31));
    EXPECT_EQ(entry(5).remain_record.load(), 10);
    t.send_as(2, Msg(2, 12).i32(4, 40).i32(8, 40));
    EXPECT_EQ(entry(5).remain_record.load(), 40);
}

TEST_F(DispatchTest, NegativeSequenceOnFreshMarkIsDropped) {
    FakeTerminal &t = linked_terminal(15);
    t.send_as(-1, Msg(2, 12).i32(4, 8).i32(8, 8));
    EXPECT_EQ(entry(15).remain_record.load(), 0);
}

TEST_F(DispatchTest, LinkReportResetsEveryMark) {
    FakeTerminal &t = linked_terminal(6);
    // Raises the control mark to 50, so the number 1 sent after the new link report would be stale
    // if that mark survived.
    t.send_as(50, Msg(2, 12).i32(4, 1).i32(8, 1));
    DeviceEntry &e = entry(6);
    {
        platform::LockGuard g(e.seq_lock);
        // The other marks are raised directly, under the lock that guards them, instead of by
        // sending a message on each channel.
        e.status_seq = e.pull_seq = e.cmd_ret_seq = e.record_seq = e.stream_seq = e.stream_seq_high = 9;
    }
    t.link();
    // None of the marks was set below zero, so a sum of 0 means that each one is 0.
    EXPECT_EQ(e.control_seq + e.status_seq + e.pull_seq + e.cmd_ret_seq + e.record_seq + e.stream_seq +
                  e.stream_seq_high,
              0);
    t.send_as(1, Msg(2, 12).i32(4, 77).i32(8, 1));
    EXPECT_EQ(e.remain_record.load(), 77);
}

TEST_F(DispatchTest, CommandAnswerNeedsNumberAndState) {
    FakeTerminal &t = linked_terminal(7);
    DeviceEntry &e = entry(7);
    const int32_t n = e.request_seq.load();
    struct Case {
        const char *name;
        int32_t state;
        int32_t number;
        uint8_t verdict;
        int32_t expected;
    } cases[] = {
        {"accepted", kOpCommand, n, 1, kOpIdle},
        {"refused_code_2", kOpCommand, n, 2, kOpRefused},
        {"refused_code_0", kOpCommand, n, 0, kOpRefused},
        {"other_number", kOpCommand, n + 1, 1, kOpCommand},
        {"not_waiting", kOpLock, n, 1, kOpLock},
    };
    int seq = 0;
    for (const auto &c : cases) {
        e.op_state = c.state;
        // Byte 3 is the verdict and bytes 4 to 7 the request number. The sequence number rises
        // with each case, otherwise a later case would be dropped as stale before its verdict was
        // looked at.
        t.send_as(++seq, Msg(16, 8).u8(3, c.verdict).i32(4, c.number));
        EXPECT_EQ(e.op_state.load(), c.expected) << c.name;
        EXPECT_EQ(e.control_seq, seq) << c.name;  // the mark rises either way
    }
    // Too short to hold the number: dropped.
    e.op_state = kOpCommand;
    t.send_as(++seq, Msg(16, 7).u8(3, 1));
    EXPECT_EQ(e.op_state.load(), kOpCommand);
}

TEST_F(DispatchTest, CommandReturnStoresIntegerAndText) {
    FakeTerminal &t = linked_terminal(8);
    DeviceEntry &e = entry(8);
    e.op_state = kOpCommandReturn;
    t.send(Msg(6, 12).i32(4, e.request_seq.load()).i32(8, -42).text(12, "ok done"));
    EXPECT_EQ(e.op_state.load(), kOpIdle);
    EXPECT_EQ(e.cmd_ret_int.load(), -42);
    EXPECT_STREQ(e.cmd_ret_text, "ok done");
    // A 1021-character text is not copied; the answer still counts.
    e.op_state = kOpCommandReturn;
    t.send(Msg(6, 12).i32(4, e.request_seq.load()).i32(8, 5).text(12, std::string(1021, 'x')));
    EXPECT_EQ(e.op_state.load(), kOpIdle);
    // Empty rather than "ok done": the previous answer's text does not linger when the new one is
    // too long to copy.
    EXPECT_STREQ(e.cmd_ret_text, "");
    e.op_state = kOpCommandReturn;
    t.send(Msg(6, 12).i32(4, e.request_seq.load()).i32(8, 5).text(12, std::string(1020, 'y')));
    EXPECT_EQ(std::strlen(e.cmd_ret_text), 1020u);
    // A text without NUL that ends with the message is taken up to the end.
    e.op_state = kOpCommandReturn;
    Bytes unterminated = Msg(6, 12).i32(4, e.request_seq.load()).raw(12, {'a', 'b'});
    t.send(unterminated);
    EXPECT_STREQ(e.cmd_ret_text, "ab");
    // Shorter than the integer: dropped.
    e.op_state = kOpCommandReturn;
    // The integer fills bytes 8 to 11, so 12 bytes is the shortest answer that holds it and 11 is
    // one short.
    t.send(Msg(6, 11).i32(4, e.request_seq.load()));
    EXPECT_EQ(e.op_state.load(), kOpCommandReturn);
}

TEST_F(DispatchTest, LockAnswerWritesRecordLockStateAndSettles) {
    FakeTerminal &t = linked_terminal(10);
    DeviceEntry &e = entry(10);
    e.op_state = kOpLock;
    t.send(Msg(10, 4).u8(2, 2));
    // The lock byte lands in the terminal's own record, because the entry keeps a pointer to that
    // buffer, not a copy.
    EXPECT_EQ(t.record().data()[46], 2);
    EXPECT_EQ(e.op_state.load(), kOpIdle);
    t.send(Msg(10, 2));  // too short for the lock byte
    EXPECT_EQ(t.record().data()[46], 2);
}

TEST_F(DispatchTest, ClockAnswerSettlesOnlyClockRequest) {
    FakeTerminal &t = linked_terminal(11);
    DeviceEntry &e = entry(11);
    e.op_state = kOpCommand;
    t.send(Msg(15, 1));
    EXPECT_EQ(e.op_state.load(), kOpCommand);
    e.op_state = kOpClock;
    t.send(Msg(15, 1));
    EXPECT_EQ(e.op_state.load(), kOpIdle);
}

TEST_F(DispatchTest, RemainingCountsNeedTwelveBytes) {
    FakeTerminal &t = linked_terminal(12);
    t.send(Msg(2, 11).i32(4, 3));
    EXPECT_EQ(entry(12).remain_record.load(), 0);
    // The second count is stored as the signed value -1, neither clamped nor rejected.
    t.send(Msg(2, 12).i32(4, 3).i32(8, -1));
    EXPECT_EQ(entry(12).remain_record.load(), 3);
    EXPECT_EQ(entry(12).remain_file.load(), -1);
}

TEST_F(DispatchTest, BusySlotsWithRowOfTwo) {
    runtime().slot_row_len = 2;
    // A claim returns 0 for refusal, so a held slot is always a nonzero number.
    int a = claim_slot(kRowFirmware, 100);
    int b = claim_slot(kRowFirmware, 200);
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(claim_slot(kRowFirmware, 300), 0);  // row full
    EXPECT_EQ(claim_slot(kRowFirmware, 100), 0);  // already being served
    EXPECT_NE(claim_slot(kRowUpload, 300), 0);    // rows are independent
    EXPECT_EQ(claim_slot(kRowFirmware, 0), 0);    // dev_id 0 gets none
    release_slot(kRowFirmware, a);
    int c = claim_slot(kRowFirmware, 300);
    EXPECT_EQ(c, a);  // the first free slot is reused
    {
        SlotClaim scoped(kRowFirmware, 100);
        EXPECT_FALSE(scoped);  // row full again
    }
    release_slot(kRowFirmware, b);
    {
        SlotClaim scoped(kRowFirmware, 100);
        EXPECT_TRUE(scoped);
    }
    EXPECT_NE(claim_slot(kRowFirmware, 100), 0);  // the scoped claim released its slot
}

// Two threads claim the same device's slot at once: the row lock makes the
// look for the device and the taking of a free slot one step, so a claim is
// never held twice.
TEST_F(DispatchTest, ConcurrentClaimsOfOneDeviceNeverBothSucceed) {
    // Four slots for two threads: the row can never be full, so a refused claim means the device
    // is already being served.
    runtime().slot_row_len = 4;
    std::atomic<int> holders{0}, overlaps{0}, claims{0};
    auto claimer = [&] {
        for (int i = 0; i < 20000; ++i) {
            SlotClaim claim(kRowRecord, 321);
            if (!claim) continue;
            claims.fetch_add(1);
            if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
            // Counted down while the claim is still held. After the release, the other thread
            // could claim first and be reported as a false overlap.
            holders.fetch_sub(1);
        }
    };
    std::thread a(claimer), b(claimer);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(claims.load(), 0);
    EXPECT_FALSE(slot_held(kRowRecord, 321));
}

// The same through messages: pulls of one terminal delivered from two threads
// at once are served one at a time (the other is dropped), so every chunk sent
// is the image's bytes at the offset it names.
TEST_F(DispatchTest, PullsOfOneDeviceFromTwoThreadsAreServedOneAtATime) {
    FakeTerminal &t = linked_terminal(14);
    const Bytes image = pattern_bytes(4096, 5);
    const std::string path = write_temp_file("fw_race", image);
    ASSERT_EQ(Tessel_dev_update(14, path.c_str()), 0);
    auto puller = [&](uint32_t offset) {
        // Each thread asks for one fixed offset, so a chunk mixed up between the two pulls shows
        // as the wrong bytes for its offset.
        for (int i = 0; i < 1500; ++i) t.send(Msg(4, 8).u32(4, offset));
    };
    std::thread a(puller, 0), b(puller, 2048);
    a.join();
    b.join();
    size_t chunks = 0;
    for (const SentMessage &m : fake().sent_of_type(14, 4)) {
        if (m.bytes.size() <= 12 || m.bytes[2] != 2) continue;  // announcement or end
        const uint32_t offset = m.u32(4);
        ASSERT_TRUE(offset == 0 || offset == 2048) << offset;
        ASSERT_EQ(Bytes(m.bytes.begin() + 12, m.bytes.end()),
                  Bytes(image.begin() + offset, image.begin() + offset + (m.bytes.size() - 12)))
            << "chunk at " << offset << " holds another offset's bytes";
        ++chunks;
    }
    // Without this the test would pass even if no chunk had been sent, since the loop would have
    // compared nothing.
    EXPECT_GT(chunks, 0u);
}

TEST_F(DispatchTest, DispatchPauseHoldsCallbacksUntilCleared) {
    FakeTerminal &t = linked_terminal(13);
    runtime().dispatch_pause = 1;
    std::atomic<bool> done{false};
    std::thread th([&] {
        t.send(Msg(2, 12).i32(4, 5).i32(8, 6));
        done = true;
    });
    // Gives the sender time to reach the pause. If the thread starts late, the checks below still
    // pass, so a slow machine causes no false failure.
    platform::sleep_ms(40);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(entry(13).remain_record.load(), 0);
    // Must come before the join: the sender returns only once the pause is cleared, so joining
    // first would hang.
    runtime().dispatch_pause = 0;
    th.join();
    EXPECT_EQ(entry(13).remain_record.load(), 5);
}

}  // namespace
}  // namespace nuv::test
