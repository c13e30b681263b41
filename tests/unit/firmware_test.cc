/*
 * Sends a firmware image from the host to a fake terminal and checks both halves of the exchange.
 * Tessel_dev_update opens the image, sums its bytes and announces size and sum; the terminal then
 * fetches the bytes with pulls of type 4, each naming an offset. Both halves share update_state
 * and update_file. The state goes from 0 to 1 on the announcement, to 2 on the first answered
 * pull, and back to 0 when an open image ends or a seek fails. While it is 1 or 2, another update
 * gets -4, unless its path is empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/dispatch.h"
#include "core/op_state.h"
#include "files/pull_server.h"
#include "support/doc_terminal_test.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kDev = 0x0404;

using FirmwareTest = DocTerminalTest<kDev>;

// Replies without data are four bytes: the type 4, then a code, both low byte first. Code 3 ends
// the image; the announcement has code 1 and a data chunk code 2 in the same place.
const Bytes kEnd{4, 0, 3, 0};
const Bytes kSeekFailed{4, 0, 4, 0};

TEST_F(FirmwareTest, AnnouncesSizeAndSum) {
    const std::string path = write_temp_file("fw", Bytes{1, 2, 255});
    ASSERT_EQ(Tessel_dev_update(kDev, path.c_str()), 0);
    std::vector<SentMessage> sent = fake().sent_of_type(kDev, 4);
    ASSERT_EQ(sent.size(), 1u);
    // The sum is 1 + 2 + 255 = 258 = 0x0102, so byte 8 holds 2 and byte 9 holds 1. The bytes not
    // set here must stay zero.
    Bytes expected(20, 0);
    expected[0] = 4;
    expected[2] = 1;
    expected[4] = 3;           // size
    expected[8] = 258 & 0xFF;  // sum 258
    expected[9] = 258 >> 8;
    EXPECT_EQ(sent[0].bytes, expected);
    EXPECT_EQ(pull_server(entry()).update_state.load(), 1);

    std::vector<SentMessage> r = term().pull(4, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, (Bytes{4, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 255}));
    EXPECT_EQ(pull_server(entry()).update_state.load(), 2);
    // Offset 3 is the size of the image, so nothing is left to read; this pull closes the file and
    // resets the state.
    r = term().pull(4, 3);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, kEnd);
    EXPECT_EQ(pull_server(entry()).update_state.load(), 0);
    EXPECT_EQ(pull_server(entry()).update_file.load(), nullptr);
}

TEST_F(FirmwareTest, SumWrapsModulo2To32) {
    const Bytes image(17000000, 0xFF);  // 17000000 * 255 > 2^32
    const std::string path = write_temp_file("fw", image);
    ASSERT_EQ(Tessel_dev_update(kDev, path.c_str()), 0);
    const SentMessage a = fake().sent_of_type(kDev, 4).front();
    EXPECT_EQ(a.u32(4), 17000000u);
    // 17000000 * 255 = 4335000000, less 2^32 leaves 40032704.
    EXPECT_EQ(a.u32(8), static_cast<uint32_t>(17000000ull * 255ull));
    // The image was sought back to its start: the first pull gets its first bytes.
    std::vector<SentMessage> r = term().pull(4, 0);
    ASSERT_EQ(r.size(), 1u);
    // A full chunk: 12 header bytes and 1024 of data.
    EXPECT_EQ(r[0].bytes.size(), 1036u);
    EXPECT_EQ(r[0].bytes[12], 0xFF);
}

TEST_F(FirmwareTest, WholeImageArrives) {
    // 70000 = 68 * 1024 + 368, so the last chunk is short, and the offsets pass 65535, beyond what
    // 16 bits can hold.
    const std::string path = write_temp_file("fw", pattern_bytes(70000, 3));
    ASSERT_EQ(Tessel_dev_update(kDev, path.c_str()), 0);
    EXPECT_EQ(term().pull_all(4), read_whole_file(path));
    EXPECT_EQ(pull_server(entry()).update_state.load(), 0);
}

TEST_F(FirmwareTest, OneUpdateAtATime) {
    const std::string path = write_temp_file("fw", pattern_bytes(3000));
    ASSERT_EQ(Tessel_dev_update(kDev, path.c_str()), 0);
    EXPECT_EQ(Tessel_dev_update(kDev, path.c_str()), -4);  // announced
    ASSERT_EQ(term().pull(4, 0).size(), 1u);
    EXPECT_EQ(pull_server(entry()).update_state.load(), 2);
    EXPECT_EQ(Tessel_dev_update(kDev, path.c_str()), -4);  // being pulled
    EXPECT_EQ(fake().sent_of_type(kDev, 4).size(), 2u);    // one announcement, one chunk

    // An empty path clears the state (and gives -3); the next update proceeds.
    const int fds = open_descriptor_count();
    EXPECT_EQ(Tessel_dev_update(kDev, ""), -3);
    EXPECT_EQ(pull_server(entry()).update_state.load(), 0);
    EXPECT_EQ(pull_server(entry()).update_file.load(), nullptr);  // the abandoned image is closed
    if (fds >= 0) {
        EXPECT_EQ(open_descriptor_count(), fds - 1);
    }
    const Bytes image = pattern_bytes(2500, 4);
    const std::string path2 = write_temp_file("fw", image);
    ASSERT_EQ(Tessel_dev_update(kDev, path2.c_str()), 0);
    EXPECT_EQ(term().pull_all(4), image);
}

TEST_F(FirmwareTest, SeekFailureEndsTheUpdateButLeavesTheFile) {
    const std::string path = write_temp_file("fw", pattern_bytes(100));
    ASSERT_EQ(Tessel_dev_update(kDev, path.c_str()), 0);
    // 2^31 is one more than a signed 32-bit offset can hold. An offset merely past the end would
    // not do here, since such a seek normally succeeds and the read then finds nothing.
    std::vector<SentMessage> r = term().pull(4, 0x80000000u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, kSeekFailed);
    EXPECT_EQ(pull_server(entry()).update_state.load(), 0);
    EXPECT_NE(pull_server(entry()).update_file.load(), nullptr);

    // The next update closes that file before it opens its own.
    const int fds = open_descriptor_count();
    const Bytes image = pattern_bytes(1500, 6);
    ASSERT_EQ(Tessel_dev_update(kDev, write_temp_file("fw", image).c_str()), 0);
    // The leftover file is already counted in fds, so closing it and opening the new image must
    // leave the number as it was.
    if (fds >= 0) {
        EXPECT_EQ(open_descriptor_count(), fds);
    }
    EXPECT_EQ(term().pull_all(4), image);
}

TEST_F(FirmwareTest, PullWithoutImageGetsTheEndAndMovesTheState) {
    // Set by hand, with no file open: the pull still moves the state from 1 to 2, but its end
    // reply does not reset it as the end of a real image does.
    pull_server(entry()).update_state = 1;
    std::vector<SentMessage> r = term().pull(4, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, kEnd);
    EXPECT_EQ(pull_server(entry()).update_state.load(), 2);
}

TEST_F(FirmwareTest, ShortOrBusyPullsAreDropped) {
    const std::string path = write_temp_file("fw", pattern_bytes(2000));
    ASSERT_EQ(Tessel_dev_update(kDev, path.c_str()), 0);
    EXPECT_TRUE(term().deliver(Msg(4, 5)).empty());
    // Holding the firmware slot for this device makes a pull go unanswered and leaves the state at
    // 1, so the terminal can simply pull again once the slot is released.
    const int slot = claim_slot(kRowFirmware, kDev);
    ASSERT_NE(slot, 0);
    EXPECT_TRUE(term().pull(4, 0).empty());
    EXPECT_EQ(pull_server(entry()).update_state.load(), 1);
    release_slot(kRowFirmware, slot);
    EXPECT_EQ(term().pull_all(4), read_whole_file(path));
}

TEST_F(FirmwareTest, Refusals) {
    EXPECT_EQ(Tessel_dev_update(0x5555, "x"), -1);
    EXPECT_EQ(Tessel_dev_update(0, "x"), -1);
    EXPECT_EQ(Tessel_dev_update(kDev, "/nonexistent/nuv/fw"), -3);
    EXPECT_EQ(pull_server(entry()).update_state.load(), 0);
    EXPECT_EQ(Tessel_dev_update(kDev, nullptr), -3);
    // On Linux a directory can be opened for reading although reads from it fail, so the refusal
    // has to come from the read and the file must be closed again.
    EXPECT_EQ(Tessel_dev_update(kDev, ::testing::TempDir().c_str()), -3);  // a directory
#if defined(__linux__)
    EXPECT_EQ(Tessel_dev_update(kDev, "/proc/self/mem"), -3);  // every read fails
#endif
    EXPECT_EQ(pull_server(entry()).update_state.load(), 0);
    EXPECT_EQ(pull_server(entry()).update_file.load(), nullptr);
    EXPECT_EQ(fake().sent_count(), 0u);
    // The update takes no request lock and leaves op_state alone.
    entry().op_state = kOpCommand;
    EXPECT_EQ(Tessel_dev_update(kDev, write_temp_file("fw", Bytes{9}).c_str()), 0);
    EXPECT_EQ(entry().op_state.load(), kOpCommand);
    entry().op_state = kOpIdle;
}

}  // namespace
}  // namespace nuv::test
