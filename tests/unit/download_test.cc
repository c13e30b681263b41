/*
 * Downloads are run against a fake terminal that answers a file request by streaming blocks back,
 * while Tessel_file_get waits and the library writes them to a local file. A test first installs
 * an answer, then makes the call, and afterwards compares the file, the result, the device's
 * operation state and the acknowledgements the terminal got. Channel 0 is the one whose end
 * completes a download. Failures are told apart by what they leave behind: no file, an empty one
 * or a partial one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "NUV_link_api.h"
#include "core/op_state.h"
#include "push/stream_channels.h"
#include "push/upload_stream.h"
#include "support/library_fixture.h"
#include "support/stream_terminal.h"

namespace nuv::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDev = 63;

// Binary mode keeps the bytes as they are. A file that cannot be opened also reads as an empty
// string, which is why tests for an empty file check that it exists as well.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string as_text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// Each test works in its own directory, named after the test, so local files of different tests
// cannot meet.
class DownloadTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir_ = fs::path(::testing::TempDir()) /
               ("download_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Leftovers of an earlier run would spoil the checks that a file or folder does not exist
        // yet.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        term_ = &linked_terminal(kDev);
    }
    void TearDown() override {
        LibraryTest::TearDown();
        fs::remove_all(dir_);
    }
    // The id must belong to a linked device, as the looked-up pointer is dereferenced without a
    // test.
    DeviceEntry &entry(uint32_t id = kDev) { return *runtime().table.find(id); }

    // The terminal answers each new download request of dev with play(request).
    void answer(std::function<void(const SentMessage &)> play, uint32_t dev = kDev) {
        // An unanswered request is sent a second time, and the filter keeps play from running
        // again for it. It sits behind a shared_ptr so that copies of the std::function share one
        // memory of what was seen.
        fake().set_responder(
            [dev, play, filter = std::make_shared<FileRequestFilter>()](const SentMessage &m) {
                if (m.dev_id == dev && filter->is_new(m)) play(m);
            });
    }

    fs::path dir_;
    FakeTerminal *term_ = nullptr;
};

TEST_F(DownloadTest, WritesIntoDirectoriesThatDidNotExist) {
    const Bytes data = pattern_bytes(5000, 4);
    answer([&](const SentMessage &) { StreamTerminal(*term_, 0).send_transfer("*W", data, 2); });
    const fs::path local = dir_ / "a" / "b" / "file.bin";
    ASSERT_EQ(Tessel_file_get(kDev, "/data/file.bin", local.string().c_str(), 2000), 0);
    EXPECT_EQ(read_file(local), as_text(data));
    EXPECT_EQ(entry().op_state.load(), kOpIdle);
    // A finished download gives channel 0 back with its offset at 0.
    EXPECT_EQ(stream_channels(entry()).offset[0].load(), 0);

    const auto request = fake().sent_of_type(kDev, 11).front();
    // Unlike the delete text, this one ends with the local path and has no final comma. The
    // message is 12 bytes longer than the text: 8 before it and 4 after.
    const std::string text = "0,/data/file.bin," + local.string();
    EXPECT_EQ(request.bytes.size(), text.size() + 12);
    EXPECT_EQ(request.bytes[2], 1);
    EXPECT_EQ(request.bytes[3], 3);
    EXPECT_EQ(request.text(8), text);
}

TEST_F(DownloadTest, EmptyDeviceFile) {
    answer([&](const SentMessage &) { StreamTerminal(*term_, 0).send_transfer("*W", {}, 10); });
    const fs::path local = dir_ / "empty.bin";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the download, which must leave none of it even though no data arrives.
    std::ofstream(local) << "old content";
    ASSERT_EQ(Tessel_file_get(kDev, "/e", local.string().c_str(), 2000), 0);
    EXPECT_TRUE(fs::exists(local));
    EXPECT_EQ(fs::file_size(local), 0u);
}

TEST_F(DownloadTest, NeverStartsLeavesAnEmptyFile) {
    const fs::path local = dir_ / "never.bin";
    EXPECT_EQ(Tessel_file_get(kDev, "/n", local.string().c_str(), 40), TESSEL_E_TIMEOUT);
    EXPECT_TRUE(fs::exists(local));
    EXPECT_EQ(fs::file_size(local), 0u);
    // The first send and one repeat. The file was already made by then, and the time-out leaves
    // the operation state at the request stage.
    EXPECT_EQ(fake().sent_of_type(kDev, 11).size(), 2u);
    EXPECT_EQ(entry().op_state.load(), kOpDownloadRequest);
}

TEST_F(DownloadTest, StallKeepsThePartialFile) {
    const Bytes data = pattern_bytes(5000, 6);
    // Blocks of 1100 bytes, of which only two are sent: 2200 of the 5000 bytes arrive and then the
    // terminal goes quiet.
    answer([&](const SentMessage &) { StreamTerminal(*term_, 0).send_transfer("*W", data, 2, 1100, 1); });
    const fs::path local = dir_ / "stall.bin";
    EXPECT_EQ(Tessel_file_get(kDev, "/s", local.string().c_str(), 200), TESSEL_E_TIMEOUT);
    EXPECT_EQ(read_file(local), as_text(Bytes(data.begin(), data.begin() + 2200)));
    // The state shows how far it got: here the stream had started, whereas a download that never
    // starts stays at kOpDownloadRequest.
    EXPECT_EQ(entry().op_state.load(), kOpDownloading);
    EXPECT_EQ(bound_sink(entry(), 0), nullptr) << "the abort closed and unbound the file";
    EXPECT_EQ(stream_channels(entry()).offset[0].load(), 0);
    EXPECT_EQ(runtime().dispatch_pause.load(), 0);
    // The terminal's next block finds the channel ended.
    StreamTerminal st(*term_, 0);
    // Offset 2200 is exactly where the stalled stream stopped, so the block is not turned away for
    // a wrong position.
    st.block(2200, 0, pattern_bytes(10));
    EXPECT_EQ(st.last_ack()->code, 3);
}

// The bytes that come on channel 2 still reach the file, complete, but the call waits for channel
// 0 and so runs into its time-out.
TEST_F(DownloadTest, StreamOnChannel2NeverCompletesTheDownload) {
    const Bytes data = pattern_bytes(3000, 8);
    answer([&](const SentMessage &) { StreamTerminal(*term_, 2).send_transfer("*W", data, 10); });
    const fs::path local = dir_ / "ch2.bin";
    EXPECT_EQ(Tessel_file_get(kDev, "/c", local.string().c_str(), 200), TESSEL_E_TIMEOUT);
    // Lets the fake finish its pending work before the file is read.
    fake().drain();
    EXPECT_EQ(read_file(local), as_text(data));
    EXPECT_EQ(StreamTerminal(*term_, 2).last_ack()->code, 3);
}

TEST_F(DownloadTest, RestartedStreamIsWaitedForToItsEnd) {
    const Bytes data = pattern_bytes(3000, 9);
    answer([&](const SentMessage &) {
        StreamTerminal st(*term_, 0);
        // A first stream breaks off after two of its blocks; the second starts over from the
        // beginning with other bytes. The call must not return on the broken one, and the file
        // must hold only the second.
        st.send_transfer("*W", pattern_bytes(6000, 1), 2, 1100, 1);
        st.send_transfer("*W", data, 2);
    });
    const fs::path local = dir_ / "restart.bin";
    ASSERT_EQ(Tessel_file_get(kDev, "/r", local.string().c_str(), 2000), 0);
    EXPECT_EQ(read_file(local), as_text(data));
}

TEST_F(DownloadTest, StartWithoutPendingDownloadLeavesTheFileAlone) {
    const Bytes data = pattern_bytes(1200, 2);
    answer([&](const SentMessage &) { StreamTerminal(*term_, 0).send_transfer("*W", data, 10); });
    const fs::path local = dir_ / "done.bin";
    ASSERT_EQ(Tessel_file_get(kDev, "/d", local.string().c_str(), 2000), 0);
    // With the responder gone and its work drained, the last acknowledgement read below can only
    // belong to the start sent by hand.
    fake().set_responder(nullptr);
    fake().drain();
    StreamTerminal st(*term_, 0);
    st.start("*W", 10);
    EXPECT_EQ(st.last_ack()->code, 3);
    EXPECT_EQ(read_file(local), as_text(data));
}

TEST_F(DownloadTest, RefusedBeforeAnythingIsSent) {
    EXPECT_EQ(Tessel_file_get(999, "/d", (dir_ / "x").string().c_str(), 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_file_get(kDev, nullptr, (dir_ / "x").string().c_str(), 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_file_get(kDev, "/d", nullptr, 0), TESSEL_E_REFUSED);

    // A local path longer than 259 characters.
    std::string long_local = (dir_ / std::string(300, 'l')).string();
    EXPECT_EQ(Tessel_file_get(kDev, "/d", long_local.c_str(), 0), TESSEL_E_REFUSED);
    // A request text longer than the message holds: no file is made either.
    const fs::path local = dir_ / "t.bin";
    // This path alone is as long as the 1483 characters a request text may have, so the "0,", the
    // comma and the local path take it over the limit.
    const std::string dev_path(1483, 'p');
    EXPECT_EQ(Tessel_file_get(kDev, dev_path.c_str(), local.string().c_str(), 0), TESSEL_E_REFUSED);
    EXPECT_FALSE(fs::exists(local));
    // A folder on the way that is a file.
    std::ofstream(dir_ / "plain") << "x";
    EXPECT_EQ(Tessel_file_get(kDev, "/d", (dir_ / "plain" / "f").string().c_str(), 0), TESSEL_E_REFUSED);
    EXPECT_TRUE(fake().sent_of_type(kDev, 11).empty());
}

TEST_F(DownloadTest, LongestTextThatFitsIsSent) {
    const fs::path local = dir_ / "fit.bin";
    const std::string head = "0,";
    // Two characters for "0,", one for the comma and the local path are taken off 1483, so the
    // text lands exactly on the limit. A local path of 60 characters, for instance, leaves 1420
    // for the device path.
    const std::string dev_path(1483 - head.size() - 1 - local.string().size(), 'p');
    EXPECT_EQ(Tessel_file_get(kDev, dev_path.c_str(), local.string().c_str(), 0), TESSEL_E_TIMEOUT);
    auto sent = fake().sent_of_type(kDev, 11);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 1483u + 12u);
}

// Devices 11 and 21 share stream lock 1; both downloads run at once, each
// driven by its own terminal thread, and each file holds only its own bytes.
TEST_F(DownloadTest, TwoDevicesSharingAStreamLock) {
    FakeTerminal &t11 = linked_terminal(11);
    FakeTerminal &t21 = linked_terminal(21);
    const Bytes d11 = pattern_bytes(30000, 11), d21 = pattern_bytes(27000, 21);

    auto terminal = [&](FakeTerminal &t, const Bytes &data) {
        // A stream that starts before its request is pending would be turned away, so each
        // terminal thread waits for the request first. The deadline makes a missing request end in
        // a failed check instead of a hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fake().sent_of_type(t.dev_id(), 11).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        StreamTerminal(t, 0).send_transfer("*W", data, 3, 1000);
    };
    // 99 is not the expected result, so a call that stored nothing is noticed. All four threads
    // use locals by reference and must be joined before these go out of scope.
    std::atomic<int32_t> r11{99}, r21{99};
    const fs::path f11 = dir_ / "11.bin", f21 = dir_ / "21.bin";
    std::thread host11([&] { r11 = Tessel_file_get(11, "/a", f11.string().c_str(), 3000); });
    std::thread host21([&] { r21 = Tessel_file_get(21, "/b", f21.string().c_str(), 3000); });
    std::thread dev11([&] { terminal(t11, d11); });
    std::thread dev21([&] { terminal(t21, d21); });
    dev11.join();
    dev21.join();
    host11.join();
    host21.join();
    EXPECT_EQ(r11.load(), 0);
    EXPECT_EQ(r21.load(), 0);
    EXPECT_EQ(read_file(f11), as_text(d11));
    EXPECT_EQ(read_file(f21), as_text(d21));
}

}  // namespace
}  // namespace nuv::test
