/*
 * Plays a terminal that sends data to the library in blocks, and checks the answers, the stored
 * bytes and the operation state. A start names the sink, "*M" for the reply buffer or "*W" for a
 * file, and a window size; blocks then arrive by window offset and slot, and a window is answered
 * once its slots are filled. Answer code 2 carries the next offset expected, 3 ends or refuses a
 * transfer, 4 reports a channel without a start, and 5 precedes the 3 for an unusable name. The
 * fixture's entry() gives access to the state the library keeps for the terminal.
 */
#include "push/upload_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/op_state.h"
#include "files/listing_reply.h"
#include "push/stream_channels.h"
#include "support/library_fixture.h"
#include "support/stream_terminal.h"

namespace nuv::test {
namespace {

// Warning boxes shown by the library; filled by the sink below from whichever
// thread delivers the message, guarded by g_warnings_mu.
std::mutex g_warnings_mu;
std::vector<std::string> g_warnings;

void capture_warning(const char *text, const char *caption) {
    std::lock_guard<std::mutex> guard(g_warnings_mu);
    g_warnings.push_back(std::string(caption) + ": " + text);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string as_text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

constexpr uint32_t kDev = 41;
constexpr uint16_t kToken = 0x5A17;

class UploadStreamTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        {
            std::lock_guard<std::mutex> guard(g_warnings_mu);
            g_warnings.clear();
        }
        platform::set_warning_sink(&capture_warning);
        // For a parameterized case the test name contains a slash, as in
        // ArrivesInOrderWithExpectedAnswers/file_window_2, so the path gains a level;
        // create_directories makes the missing parents too.
        dir_ =
            std::filesystem::path(::testing::TempDir()) /
            ("upload_stream_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        term_ = &linked_terminal(kDev);
    }
    void TearDown() override {
        platform::set_warning_sink(nullptr);
        LibraryTest::TearDown();
        // A case may end with a sink still holding its file; the library
        // object's end closes it, and Windows removes no file still open.
        start_fresh_runtime();
        std::filesystem::remove_all(dir_);
    }
    DeviceEntry &entry() { return *runtime().table.find(kDev); }
    std::vector<std::string> warnings() {
        std::lock_guard<std::mutex> guard(g_warnings_mu);
        return g_warnings;
    }
    std::string reply_text() { return std::string(listing_reply(entry()).buffer, listing_reply(entry()).length.load()); }
    // A download the host is waiting for, as Tessel_file_get leaves it before the stream starts.
    std::string pending_download(const std::string &name) {
        std::string path = (dir_ / name).string();
        std::snprintf(listing_reply(entry()).download_path, sizeof listing_reply(entry()).download_path, "%s", path.c_str());
        // Without this state a "*W" start is refused with code 3, as the download_not_pending case
        // shows.
        entry().op_state = kOpDownloadRequest;
        return path;
    }
    // Answers built here carry kToken, so comparing whole messages also checks that the token of
    // the start comes back.
    StreamAckMsg ack(uint8_t ch, uint8_t code, uint32_t value) { return {ch, code, value, kToken}; }

    std::filesystem::path dir_;
    FakeTerminal *term_ = nullptr;
};

// The 2500-byte transfer, into either sink, in windows of 10 and of 2.
struct WindowCase {
    const char *label;
    uint8_t window;
    bool to_file;
    std::vector<uint32_t> next_offsets;  // code 2 values after the start's 0
};

class WholeTransfer : public UploadStreamTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WholeTransfer, ArrivesInOrderWithExpectedAnswers) {
    const WindowCase &c = GetParam();
    std::string path;
    if (c.to_file) path = pending_download("whole.bin");
    StreamTerminal st(*term_, 0, kToken);
    const Bytes data = pattern_bytes(2500, 3);
    // The 2500 bytes travel as blocks of 1100, 1100 and 300. A window of 10 takes all three, so
    // the final 2500 follows the start's 0 directly; a window of 2 is full after 1100 + 1100 =
    // 2200 and is answered with that offset first.
    auto acks = st.send_transfer(c.to_file ? "*W" : "*M", data, c.window);

    std::vector<StreamAckMsg> expected{ack(0, 2, 0)};
    for (uint32_t v : c.next_offsets) expected.push_back(ack(0, 2, v));
    expected.push_back(ack(0, 3, 2500));
    EXPECT_EQ(acks, expected);
    EXPECT_EQ(bound_sink(entry(), 0), nullptr);
    if (c.to_file) {
        EXPECT_EQ(read_file(path), as_text(data));
        EXPECT_EQ(entry().op_state.load(), kOpIdle);
    } else {
        EXPECT_EQ(reply_text(), as_text(data));
        EXPECT_EQ(listing_reply(entry()).buffer[2500], '\0');
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, WholeTransfer,
                         ::testing::Values(WindowCase{"memory_window_10", 10, false, {}},
                                           WindowCase{"memory_window_2", 2, false, {2200}},
                                           WindowCase{"file_window_10", 10, true, {}},
                                           WindowCase{"file_window_2", 2, true, {2200}}),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(UploadStreamTest, BlocksInAnySlotOrderAreWrittenInSlotOrder) {
    StreamTerminal st(*term_, 0, kToken);
    const Bytes a = pattern_bytes(1100, 1), b = pattern_bytes(1100, 2), c = pattern_bytes(300, 3);
    st.start("*M", 10);
    // The last flag on slot 2 cuts the window of 10 down to slots 0, 1 and 2, so the third block
    // to arrive completes it, whatever its slot. The total is 1100 + 1100 + 300 = 2500.
    st.block(0, 2, c, true);
    st.block(0, 0, a);
    EXPECT_EQ(st.acks().size(), 1u) << "no answer before the window is complete";
    st.block(0, 1, b);
    EXPECT_EQ(st.last_ack(), ack(0, 3, 2500));
    EXPECT_EQ(reply_text(), as_text(a) + as_text(b) + as_text(c));
}

TEST_F(UploadStreamTest, RepeatedBlocksCountOnce) {
    StreamTerminal st(*term_, 0, kToken);
    const Bytes a = pattern_bytes(1000, 1), b = pattern_bytes(500, 2);
    st.start("*M", 2);
    const int32_t seq = st.block(0, 0, a);
    st.resend_block(seq, 0, 0, a);  // retransmission, same number
    st.block(0, 0, a);              // same slot under a new number
    EXPECT_EQ(st.acks().size(), 1u);
    // Both repeats leave the count at 1. If either counted, the window of 2 would close without
    // slot 1.
    EXPECT_EQ(stream_channels(entry()).filled[0], 1);
    st.block(0, 1, b);
    // Blocks may be shorter than 1100 in mid-transfer: the next offset is the sum of the real
    // sizes, 1000 + 500 = 1500.
    EXPECT_EQ(st.last_ack(), ack(0, 2, 1500));
    // A retransmission of a block of the written window is stale now.
    st.resend_block(seq, 0, 0, a);
    // The old message number is dropped without an answer. An old offset under a new number, by
    // contrast, is answered with the expected offset, as
    // WrongWindowOffsetIsAnsweredWithTheExpectedOne shows.
    EXPECT_EQ(st.acks().size(), 2u);
    EXPECT_EQ(reply_text(), as_text(a) + as_text(b));
}

TEST_F(UploadStreamTest, RepeatedEmptyBlockDoesNotCompleteTheWindow) {
    StreamTerminal st(*term_, 0, kToken);
    const Bytes b = pattern_bytes(700, 2);
    st.start("*M", 2);
    // An empty block fills its slot without adding bytes, so a slot's size cannot tell whether it
    // has arrived. Slot 1 then completes the window at 0 + 700 = 700.
    st.block(0, 0, {});
    st.block(0, 0, {});
    EXPECT_EQ(st.acks().size(), 1u) << "two copies of slot 0 are not a window of two";
    st.block(0, 1, b);
    EXPECT_EQ(st.last_ack(), ack(0, 2, 700));
    EXPECT_EQ(reply_text(), as_text(b));
}

TEST_F(UploadStreamTest, CorruptedBlockIsDroppedAndItsRepeatStored) {
    StreamTerminal st(*term_, 0, kToken);
    const Bytes a = pattern_bytes(800, 1), b = pattern_bytes(800, 2);
    st.start("*M", 2);
    st.block(0, 0, a, false, 1);  // check byte off by one
    st.block(0, 1, b);
    EXPECT_EQ(st.acks().size(), 1u);
    // The damaged slot 0 is neither stored nor answered, while slot 1 is kept. The correct copy of
    // slot 0 then completes the window without slot 1 being sent again.
    EXPECT_EQ(stream_channels(entry()).filled[0], 1);
    st.block(0, 0, a);
    EXPECT_EQ(st.last_ack(), ack(0, 2, 1600));
    EXPECT_EQ(reply_text(), as_text(a) + as_text(b));
}

TEST_F(UploadStreamTest, UnusableBlocksAreDroppedUnanswered) {
    StreamTerminal st(*term_, 0, kToken);
    st.start("*M", 3);
    st.block(0, 3, pattern_bytes(10));  // outside the announced window
    st.block(0, 10, pattern_bytes(10));
    st.block(0, 0, pattern_bytes(1101));  // longer than a block may be
    Bytes cut = stream_block_message(0, 0, 0, pattern_bytes(20), false, kToken);
    cut.pop_back();  // the check byte is missing
    term_->send(cut);
    EXPECT_EQ(st.acks().size(), 1u);
    EXPECT_EQ(stream_channels(entry()).filled[0], 0);
    // Slot 1 ends the transfer; a second last flag and a block after it are dropped.
    st.block(0, 1, pattern_bytes(5, 1), true);
    // With the end fixed at slot 1, only slot 0 is still missing. A second last flag is dropped
    // although slot 0 is free, and slot 2 is dropped although the window of 3 allows it.
    st.block(0, 0, pattern_bytes(5, 2), true);
    st.block(0, 2, pattern_bytes(5, 3));
    EXPECT_EQ(st.acks().size(), 1u);
    EXPECT_EQ(stream_channels(entry()).filled[0], 1);
    st.block(0, 0, pattern_bytes(5, 4));
    EXPECT_EQ(st.last_ack(), ack(0, 3, 10));
    EXPECT_EQ(reply_text(), as_text(pattern_bytes(5, 4)) + as_text(pattern_bytes(5, 1)));
}

TEST_F(UploadStreamTest, WrongWindowOffsetIsAnsweredWithTheExpectedOne) {
    StreamTerminal st(*term_, 0, kToken);
    const Bytes a = pattern_bytes(1100, 1);
    st.start("*M", 2);
    st.block(7, 0, a);
    EXPECT_EQ(st.last_ack(), ack(0, 2, 0));
    st.block(0, 0, a);
    st.block(0, 1, a);
    EXPECT_EQ(st.last_ack(), ack(0, 2, 2200));
    st.block(0, 0, a);  // the terminal missed the answer and repeats the old window
    EXPECT_EQ(st.last_ack(), ack(0, 2, 2200));
    // The old window is answered again with 2200 but not stored, so a lost answer costs neither
    // duplicate data nor a new start.
    EXPECT_EQ(stream_channels(entry()).filled[0], 0);
    EXPECT_EQ(reply_text().size(), 2200u);
}

TEST_F(UploadStreamTest, RepeatedStartBeforeAWindowKeepsItsSink) {
    const std::string path = pending_download("again.bin");
    StreamTerminal st(*term_, 0, kToken);
    st.start("*W", 2);
    const StreamSink *sink = bound_sink(entry(), 0);
    ASSERT_NE(sink, nullptr);
    st.block(0, 0, pattern_bytes(100, 9));  // slot 0 of the first attempt
    st.start("*W", 2);
    EXPECT_EQ(st.last_ack(), ack(0, 2, 0));
    EXPECT_EQ(bound_sink(entry(), 0), sink) << "the file is not opened a second time";
    // The new start forgets the 100 bytes in slot 0 but keeps the open file. Had the slot stayed
    // filled, block a would be dropped as a repeat and the end would be 100 + 50 = 150, not 1150.
    EXPECT_EQ(stream_channels(entry()).filled[0], 0);
    const Bytes a = pattern_bytes(1100, 1), b = pattern_bytes(50, 2);
    st.block(0, 0, a);
    st.block(0, 1, b, true);
    EXPECT_EQ(st.last_ack(), ack(0, 3, 1150));
    EXPECT_EQ(read_file(path), as_text(a) + as_text(b));
}

TEST_F(UploadStreamTest, RestartAfterAWindowDoesNotFinishTheWaitingOperation) {
    const std::string path = pending_download("restart.bin");
    StreamTerminal st(*term_, 0, kToken);
    st.send_transfer("*W", pattern_bytes(4000, 1), 2, 1100, 1);  // one window of two, then silence
    EXPECT_EQ(stream_channels(entry()).offset[0].load(), 2200);
    EXPECT_EQ(entry().op_state.load(), kOpDownloading);
    const Bytes data = pattern_bytes(1500, 7);
    // The restart must keep the operation running until the new data is complete: finishing it at
    // the restart would report the partial 2200 bytes as a finished download.
    auto acks = st.send_transfer("*W", data, 2);
    EXPECT_EQ(acks.front(), ack(0, 2, 0));
    EXPECT_EQ(acks.back(), ack(0, 3, 1500));
    EXPECT_EQ(read_file(path), as_text(data)) << "the new start truncated the file";
    EXPECT_EQ(entry().op_state.load(), kOpIdle);

    // The same for a reply: the half-received one does not end the request.
    entry().op_state = kOpFileRequest;
    st.send_transfer("*M", pattern_bytes(4000, 1), 2, 1100, 1);
    EXPECT_EQ(entry().op_state.load(), kOpFileReply);
    st.start("*M", 2);
    // The second start leaves the request in kOpFileReply; only the block with the last flag
    // returns it to idle.
    EXPECT_EQ(entry().op_state.load(), kOpFileReply);
    st.block(0, 0, {'o', 'k'}, true);
    EXPECT_EQ(entry().op_state.load(), kOpIdle);
    EXPECT_EQ(reply_text(), "ok");
}

TEST_F(UploadStreamTest, BlocksOnIdleAndEndedChannels) {
    StreamTerminal idle(*term_, 3, kToken);
    idle.block(0, 0, pattern_bytes(10));
    EXPECT_EQ(idle.last_ack(), ack(3, 4, 0));

    StreamTerminal st(*term_, 0, kToken);
    st.send_transfer("*M", pattern_bytes(2500), 10);
    // After the end, blocks at offset 2500 and at offset 0 both bring the final answer again, so a
    // terminal that missed it can still stop.
    st.block(2500, 0, pattern_bytes(10));
    EXPECT_EQ(st.last_ack(), ack(0, 3, 2500));
    st.block(0, 0, pattern_bytes(10));
    EXPECT_EQ(st.last_ack(), ack(0, 3, 2500));
}

// A start that must leave the channel without a sink, with the answers and warning boxes it
// produces. Code 3 alone is a plain refusal; 5 then 3 marks an unusable name.
struct RefusedStart {
    const char *label;
    uint8_t channel;
    std::string name;
    uint8_t count;
    std::vector<uint8_t> codes;  // every answer has value 0
    std::vector<std::string> warnings;
};

class RefusedStarts : public UploadStreamTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(RefusedStarts, AreAnsweredWithCode3) {
    const RefusedStart &c = GetParam();
    StreamTerminal st(*term_, c.channel, kToken);
    st.start(c.name, c.count);
    std::vector<StreamAckMsg> expected;
    for (uint8_t code : c.codes) expected.push_back(ack(c.channel, code, 0));
    EXPECT_EQ(st.acks(), expected);
    EXPECT_EQ(warnings(), c.warnings);
    EXPECT_EQ(bound_sink(entry(), c.channel), nullptr);
    EXPECT_EQ(stream_channels(entry()).started[c.channel], 1);
}

const std::string kMaxCount = "NUV_Link: MaxCount Upload";
const std::string kBadName = "NUV_Link: Name too long,upload";

// The cases stand at the edges of the limits. A name may have 2 to 253 characters: "*M" and 253
// times n pass the length check, "x" and 254 times n do not. Windows of 0 and 11 are both refused,
// but only 11 shows a box; 10 is accepted in WholeTransfer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStarts,
    ::testing::Values(RefusedStart{"window_of_11", 0, "*M", 11, {3}, {kMaxCount}},
                      RefusedStart{"window_of_0", 0, "*M", 0, {3}, {}},
                      RefusedStart{"memory_only_on_channel_0", 2, "*M", 2, {3}, {}},
                      RefusedStart{"other_name_on_channel_0", 0, "list.txt", 2, {3}, {}},
                      RefusedStart{"name_of_253_without_sink", 3, std::string(253, 'n'), 2, {3}, {}},
                      RefusedStart{"name_of_1", 0, "x", 2, {5, 3}, {kBadName}},
                      RefusedStart{"name_of_254", 0, std::string(254, 'n'), 2, {5, 3}, {kBadName}},
                      RefusedStart{"download_not_pending", 2, "*W", 2, {3}, {}}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(UploadStreamTest, NameWithoutNulIsRefused) {
    Bytes start = stream_start_message(0, "*M", 2, kToken);
    start.pop_back();  // "*M" runs to the end of the message
    term_->send(start);
    StreamTerminal st(*term_, 0, kToken);
    EXPECT_EQ(st.acks(), (std::vector<StreamAckMsg>{ack(0, 5, 0), ack(0, 3, 0)}));
    EXPECT_EQ(warnings(), std::vector<std::string>{kBadName});
}

TEST_F(UploadStreamTest, OtherNameOnChannel0EmptiesTheReply) {
    StreamTerminal st(*term_, 0, kToken);
    st.send_transfer("*M", pattern_bytes(300), 10);
    ASSERT_EQ(listing_reply(entry()).length.load(), 300);
    // The start is refused, yet it sets the reply length from 300 to 0, so the earlier reply
    // cannot pass for an answer to this one.
    st.start("other", 2);
    EXPECT_EQ(st.last_ack(), ack(0, 3, 0));
    EXPECT_EQ(listing_reply(entry()).length.load(), 0);
}

// The channel and the start's name choose the sink; what closing it ends
// follows from its kind.
TEST_F(UploadStreamTest, SinkChosenByChannelAndName) {
    pending_download("sinks.bin");  // "*W" opens it on any channel while the download waits
    // Channel 0 of term_ is bound to the file by the first case, so the reply buffer case uses
    // channel 0 of a second terminal, 51.
    FakeTerminal &other = linked_terminal(kDev + 10);
    struct Case {
        FakeTerminal *terminal;
        uint8_t channel;
        const char *name;
        std::optional<StreamSink::Kind> kind;
    };
    const Case cases[] = {
        {term_, 0, "*W", StreamSink::Kind::kDownloadFile}, {term_, 1, "*W", StreamSink::Kind::kFrameFile},
        {term_, 2, "*W", StreamSink::Kind::kPlainFile},    {term_, 3, "*M", std::nullopt},
        {term_, 3, "other", std::nullopt},                 {&other, 0, "*M", StreamSink::Kind::kReplyBuffer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + " " + c.name);
        StreamTerminal(*c.terminal, c.channel, kToken).start(c.name, 2);
        const StreamSink *sink = bound_sink(*runtime().table.find(c.terminal->dev_id()), c.channel);
        ASSERT_EQ(sink != nullptr, c.kind.has_value());
        if (sink) {
            EXPECT_EQ(sink->kind(), *c.kind);
        }
    }
}

TEST_F(UploadStreamTest, WindowTooLargeLeavesAReceivingChannelAlone) {
    StreamTerminal st(*term_, 0, kToken);
    st.start("*M", 2);
    st.block(0, 0, pattern_bytes(100, 1));
    // The refused start with 11 touches neither the sink nor the filled slot 0, so the running
    // window still closes at 100 + 100 = 200.
    st.start("*M", 11);
    EXPECT_EQ(st.last_ack(), ack(0, 3, 0));
    ASSERT_NE(bound_sink(entry(), 0), nullptr);
    EXPECT_EQ(bound_sink(entry(), 0)->kind(), StreamSink::Kind::kReplyBuffer);
    st.block(0, 1, pattern_bytes(100, 2));
    EXPECT_EQ(st.last_ack(), ack(0, 2, 200));
}

TEST_F(UploadStreamTest, QuietChannelGetsNoRefusal) {
    stream_channels(entry()).quiet[1] = 1;  // as the frame code leaves it after parking a frame
    StreamTerminal st(*term_, 1, kToken);
    st.start("text:a/b.jpg", 2);
    // With quiet set the start gets no answer, but its token is still taken over.
    EXPECT_TRUE(st.acks().empty());
    EXPECT_EQ(stream_channels(entry()).token.load(), kToken);
}

TEST_F(UploadStreamTest, MalformedMessagesLeaveTheSequenceMark) {
    StreamTerminal st(*term_, 0, kToken);
    st.start("*M", 2);
    const int32_t mark = entry().stream_seq;
    const Bytes bad[] = {
        stream_start_message(4, "*M", 2, kToken),  // channel 4
        Msg(13, 16).u8(2, 0).u8(3, 3),             // op 3
        Msg(13, 15).u8(2, 0).u8(3, 1),             // shorter than the header
    };
    for (const Bytes &m : bad) term_->send(m);
    // A message that fails the checks must not move the mark; otherwise it could make later valid
    // numbers look old.
    EXPECT_EQ(entry().stream_seq, mark);
    EXPECT_EQ(fake().sent_of_type(kDev, 13).size(), 1u);
    // An old number is dropped too.
    term_->send_as(mark, stream_start_message(0, "*M", 2, kToken));
    EXPECT_EQ(fake().sent_of_type(kDev, 13).size(), 1u);
}

TEST_F(UploadStreamTest, ReplyLargerThanTheBufferKeepsWholeBlocksThatFit) {
    StreamTerminal st(*term_, 0, kToken);
    Bytes data = pattern_bytes(44300, 5);  // 40 blocks of 1100, then 300
    auto acks = st.send_transfer("*M", data, 10);
    // The answer counts the bytes received, not those kept: 44300 against 39900 in the buffer.
    EXPECT_EQ(acks.back(), ack(0, 3, 44300));
    // 36 blocks fit in 39,999 bytes; blocks 37-40 are dropped, the last 300 fit again.
    std::string kept =
        as_text(Bytes(data.begin(), data.begin() + 36 * 1100)) + as_text(Bytes(data.end() - 300, data.end()));
    // 36 blocks take 39600 bytes and a 37th would need 40700; the final 300 bring the length to
    // 39900.
    EXPECT_EQ(listing_reply(entry()).length.load(), 39900);
    EXPECT_EQ(reply_text(), kept);
    EXPECT_EQ(listing_reply(entry()).buffer[39900], '\0');
}

TEST_F(UploadStreamTest, AcknowledgementLayout) {
    StreamTerminal st(*term_, 2, 0xBEEF);
    st.block(0, 0, {});
    auto sent = fake().sent_of_type(kDev, 13);
    ASSERT_EQ(sent.size(), 1u);
    // Byte 2 is the channel and byte 3 the code, 4 because channel 2 had no start. Bytes 4 to 7
    // hold the value 0, and bytes 8 and 9 the token, low byte first.
    EXPECT_EQ(sent[0].bytes, (Bytes{13, 0, 2, 4, 0, 0, 0, 0, 0xEF, 0xBE, 0, 0}));
}

}  // namespace
}  // namespace nuv::test
