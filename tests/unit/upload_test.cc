/*
 * Checks the file upload, in which the host offers a file and the terminal pulls it piece by
 * piece. Tessel_file_send blocks until the terminal has asked for the end of the file or progress
 * stops for the timeout, so send_async() runs it on a second thread while the test thread plays
 * the terminal. A pull names an offset, and its reply brings up to 1024 bytes, the end or a
 * failure. Both threads work on the open file and offset in pull_server(entry()) and on the
 * entry's op_state.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/dispatch.h"
#include "core/op_state.h"
#include "docs/document_sender.h"
#include "files/pull_server.h"
#include "push/stream_channels.h"
#include "support/doc_terminal_test.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kDev = 0x1414;
constexpr int32_t kLongTimeout = 5000;

class UploadTest : public DocTerminalTest<kDev> {
  protected:
    // Starts Tessel_file_send on a host thread and waits for its request.
    std::future<int32_t> send_async(const std::string &local, const std::string &dev_path = "/mnt/data/f.bin",
                                    int32_t timeout = kLongTimeout) {
        const size_t requests = fake().sent_of_type(kDev, 14).size();
        // async starts the call at once on its own thread, and the captured strings keep both
        // paths alive for it. The future's destructor waits for the call, so a case that stops
        // early still joins the thread.
        auto f = std::async(std::launch::async,
                            [=] { return Tessel_file_send(kDev, local.c_str(), dev_path.c_str(), timeout); });
        for (int i = 0; i < 2000 && fake().sent_of_type(kDev, 14).size() == requests; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(fake().sent_of_type(kDev, 14).size(), requests);
        return f;
    }

    // Byte 2 tells type 14 messages apart: 1 is the request, 2 a piece of data, 3 the end and 4 a
    // failure.
    static bool is_end(const SentMessage &m) { return m.bytes == Bytes{14, 0, 3, 0}; }
};

TEST_F(UploadTest, File2500PulledAt0_1024_2048_2500) {
    const Bytes content = pattern_bytes(2500, 5);
    const std::string path = write_temp_file("upload", content);
    auto result = send_async(path);
    const SentMessage request = fake().sent_of_type(kDev, 14).front();
    // The path has 15 characters, so the request is 15 + 16 = 31 bytes long; the text starts at
    // byte 12 and the request number at byte 4.
    EXPECT_EQ(request.bytes.size(), std::string("/mnt/data/f.bin").size() + 16);
    EXPECT_EQ(request.bytes[2], 1);
    EXPECT_EQ(request.u32(4), static_cast<uint32_t>(entry().request_seq.load()));
    EXPECT_EQ(request.text(12), "/mnt/data/f.bin");
    EXPECT_EQ(entry().op_state.load(), kOpUploadRequest);

    Bytes received;
    const uint32_t offsets[] = {0, 1024, 2048};
    const uint16_t sizes[] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        std::vector<SentMessage> r = term().pull(14, offsets[i]);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].bytes.size(), sizes[i] + 12u);
        EXPECT_EQ(r[0].bytes[2], 2);
        EXPECT_EQ(r[0].u32(4), offsets[i]);
        EXPECT_EQ(r[0].u16(8), sizes[i]);
        received.insert(received.end(), r[0].bytes.begin() + 12, r[0].bytes.end());
        EXPECT_EQ(entry().op_state.load(), kOpUploading);
        if (i == 0) {
            // The first wait ends with the pull, and op_state is not 0: the
            // request goes out once more, unchanged.
            auto requests = [&] {
                std::vector<SentMessage> out;
                for (const SentMessage &m : fake().sent_of_type(kDev, 14))
                    if (m.bytes[2] == 1) out.push_back(m);
                return out;
            };
            for (int w = 0; w < 2000 && requests().size() < 2; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(requests().size(), 2u);
            EXPECT_EQ(requests()[1].bytes, request.bytes);
        }
        int32_t progress = -1;
        EXPECT_EQ(Tessel_get_process(kDev, &progress), 0);
        // Progress is the offset last pulled, not the bytes delivered: after the third piece it is
        // 2048, not 2500.
        EXPECT_EQ(progress, static_cast<int32_t>(offsets[i]));
    }
    // The pull at 2500 is what ends the upload: it makes the waiting call return 0, closes the
    // file and puts the offset back to 0.
    std::vector<SentMessage> end = term().pull(14, 2500);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_TRUE(is_end(end[0]));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(pull_server(entry()).upload_file.load(), nullptr);
    EXPECT_EQ(pull_server(entry()).upload_offset.load(), 0);
    EXPECT_EQ(received, read_whole_file(path));
    // A pull after the end gets the end again.
    end = term().pull(14, 2048);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_TRUE(is_end(end[0]));
}

TEST_F(UploadTest, WholeFilesArriveIntact) {
    // Size 0 gets the end at its first pull, 1024 needs a second pull after one full piece, and
    // 70000 takes offsets beyond 16 bits.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{5000}, size_t{70000}}) {
        SCOPED_TRACE(size);
        const std::string path = write_temp_file("upload", pattern_bytes(size, static_cast<uint32_t>(size)));
        auto result = send_async(path);
        EXPECT_EQ(term().pull_all(14), read_whole_file(path));
        EXPECT_EQ(result.get(), 0);
    }
}

TEST_F(UploadTest, PullsOutOfOrderAndRepeated) {
    const Bytes content = pattern_bytes(3000, 8);
    const std::string path = write_temp_file("upload", content);
    auto result = send_async(path);
    std::vector<SentMessage> a = term().pull(14, 1024);
    std::vector<SentMessage> again = term().pull(14, 1024);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    // The answer depends on the offset asked for, not on how far the file was read, so a repeated
    // pull brings the same piece.
    EXPECT_EQ(a[0].bytes, again[0].bytes);
    EXPECT_EQ(Bytes(a[0].bytes.begin() + 12, a[0].bytes.end()),
              Bytes(content.begin() + 1024, content.begin() + 2048));
    std::vector<SentMessage> b = term().pull(14, 7);  // backwards, unaligned
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(Bytes(b[0].bytes.begin() + 12, b[0].bytes.end()),
              Bytes(content.begin() + 7, content.begin() + 1031));
    // Beyond the end: the end-of-file reply, which completes the upload.
    std::vector<SentMessage> end = term().pull(14, 3001);
    // Offset 3001 completes the upload although bytes 2048 to 2999 were not pulled: the host goes
    // by the offset asked for, not by the pieces fetched.
    ASSERT_EQ(end.size(), 1u);
    EXPECT_TRUE(is_end(end[0]));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(UploadTest, OffsetsOf2To31AndMoreCannotBeSought) {
    const std::string path = write_temp_file("upload", pattern_bytes(2000));
    auto result = send_async(path);
    // Both values are negative as signed 32-bit offsets. The pull gets the failure reply, not the
    // end as offset 3001 of a 3000-byte file does, and the upload can still be pulled from offset
    // 0.
    for (uint32_t offset : {0x80000000u, 0xFFFFFFFFu}) {
        std::vector<SentMessage> r = term().pull(14, offset);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].bytes, (Bytes{14, 0, 4, 0}));
        EXPECT_NE(pull_server(entry()).upload_file.load(), nullptr);  // left open
    }
    EXPECT_EQ(term().pull_all(14), read_whole_file(path));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(UploadTest, StalledUploadIsAborted) {
    const std::string path = write_temp_file("upload", pattern_bytes(5000));
    auto result = send_async(path, "/x", 60);
    ASSERT_EQ(term().pull(14, 0).size(), 1u);
    ASSERT_EQ(term().pull(14, 0).size(), 1u);  // the same offset again is no progress
    EXPECT_EQ(result.get(), -2);
    // Giving up closes the file and returns -2, but leaves op_state at kOpUploading.
    EXPECT_EQ(pull_server(entry()).upload_file.load(), nullptr);
    EXPECT_EQ(entry().op_state.load(), kOpUploading);
    EXPECT_EQ(runtime().dispatch_pause.load(), 0);
    // A terminal that pulls on after the host gave up gets the failure reply: the
    // end-of-file reply would make it keep its first part as the whole file.
    std::vector<SentMessage> r = term().pull(14, 1024);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, (Bytes{14, 0, 4, 0}));
    // The next upload starts afresh.
    const Bytes next = pattern_bytes(1500, 3);
    auto again = send_async(write_temp_file("upload", next), "/y");
    EXPECT_EQ(term().pull_all(14), next);
    EXPECT_EQ(again.get(), 0);
}

// The failure reply belongs to the abandoned upload only: once the next one
// has ended, a pull the terminal repeats gets the end reply again.
TEST_F(UploadTest, NextUploadIsReadFromWhereItsPullAsksNotWhereTheLastOneStopped) {
    // The first upload's pulls leave its file at 2048; the next file (often at
    // the same FILE address) is pulled first at 2048, then from the start.
    auto stalled = send_async(write_temp_file("upload", pattern_bytes(3000, 5)), "/x", 60);
    ASSERT_EQ(term().pull(14, 0).size(), 1u);
    ASSERT_EQ(term().pull(14, 1024).size(), 1u);
    term().pull(14, 1024);
    term().pull(14, 1024);
    EXPECT_EQ(stalled.get(), -2);

    const Bytes next = pattern_bytes(3000, 6);
    auto result = send_async(write_temp_file("upload", next), "/y");
    // The first file's position stood at 2048, right where this first pull asks. A position
    // remembered across uploads would make the seek look needless and return the new file's
    // beginning instead.
    for (uint32_t offset : {2048u, 0u, 1024u}) {
        std::vector<SentMessage> r = term().pull(14, offset);
        ASSERT_EQ(r.size(), 1u) << offset;
        const size_t end = std::min<size_t>(offset + 1024, next.size());
        EXPECT_EQ(Bytes(r[0].bytes.begin() + 12, r[0].bytes.end()), Bytes(next.begin() + offset, next.begin() + end))
            << offset;
    }
    ASSERT_TRUE(is_end(term().pull(14, 3000).at(0)));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(UploadTest, AbandonedMarkIsClearedByTheNextUpload) {
    auto stalled = send_async(write_temp_file("upload", pattern_bytes(3000)), "/x", 60);
    ASSERT_EQ(term().pull(14, 0).size(), 1u);
    ASSERT_EQ(term().pull(14, 0).size(), 1u);
    ASSERT_EQ(stalled.get(), -2);
    ASSERT_EQ(term().pull(14, 1024)[0].bytes, (Bytes{14, 0, 4, 0}));

    const Bytes next = pattern_bytes(1500, 4);
    auto result = send_async(write_temp_file("upload", next), "/y");
    EXPECT_EQ(term().pull_all(14), next);
    EXPECT_EQ(result.get(), 0);
    // The second upload ended normally, so even a pull at 0 now brings the end reply. A mark left
    // over from the first upload would bring the failure reply here.
    for (uint32_t offset : {0u, 1024u, 1500u}) {
        std::vector<SentMessage> repeat = term().pull(14, offset);
        ASSERT_EQ(repeat.size(), 1u) << offset;
        EXPECT_TRUE(is_end(repeat[0])) << offset;
    }
}

TEST_F(UploadTest, NeverPulledLeavesTheFileForALaterPullAndTheNextCallClosesIt) {
    const Bytes first = pattern_bytes(100, 1);
    const std::string path = write_temp_file("upload", first);
    // A negative count means that descriptors cannot be counted here, and the checks on it are
    // skipped.
    const int fds_before = open_descriptor_count();
    EXPECT_EQ(Tessel_file_send(kDev, path.c_str(), "/a", 0), -2);
    std::vector<SentMessage> requests = fake().sent_of_type(kDev, 14);
    ASSERT_EQ(requests.size(), 2u);  // the request and its resend, with one number
    EXPECT_EQ(requests[0].bytes, requests[1].bytes);
    EXPECT_EQ(entry().op_state.load(), kOpUploadRequest);
    // Unlike a stalled upload, one that was not pulled at all keeps its file open and its request
    // state, so that a late pull can still be served.
    ASSERT_NE(pull_server(entry()).upload_file.load(), nullptr);
    if (fds_before >= 0) {
        EXPECT_EQ(open_descriptor_count(), fds_before + 1);
    }

    // A new upload closes the file the last one left open.
    const Bytes second = pattern_bytes(1500, 2);
    const std::string path2 = write_temp_file("upload", second);
    auto result = send_async(path2, "/b");
    if (fds_before >= 0) {
        EXPECT_EQ(open_descriptor_count(), fds_before + 1);
    }
    EXPECT_EQ(term().pull_all(14), second);
    EXPECT_EQ(result.get(), 0);
    if (fds_before >= 0) {
        EXPECT_EQ(open_descriptor_count(), fds_before);
    }
}

#if defined(__linux__)
// Reading /proc/self/mem at offset 0 fails: the pull gets the failure reply,
// not the end of the file, and the call does not report success.
TEST_F(UploadTest, ReadErrorIsNotTheEndOfTheFile) {
    auto result = send_async("/proc/self/mem", "/m", 60);
    std::vector<SentMessage> r = term().pull(14, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, (Bytes{14, 0, 4, 0}));
    // A failed read brings no progress, so the call runs into its timeout and returns -2.
    EXPECT_EQ(result.get(), -2);
}
#endif

TEST_F(UploadTest, RefusalsSendNothing) {
    const std::string path = write_temp_file("upload", pattern_bytes(10));
    // A path of 1483 characters gives a message of 1483 + 16 = 1499 bytes, the longest accepted;
    // one character more is refused.
    const std::string longest(1483, 'p'), too_long(1484, 'p');
    // -1 stands for a device that is not found, -3 for an unusable file or path. The checks come
    // before the first send, so the message count stays 0.
    EXPECT_EQ(Tessel_file_send(0x5555, path.c_str(), "/a", 100), -1);
    EXPECT_EQ(Tessel_file_send(0, path.c_str(), "/a", 100), -1);
    EXPECT_EQ(Tessel_file_send(kDev, "/nonexistent/nuv/up", "/a", 100), -3);
    EXPECT_EQ(Tessel_file_send(kDev, nullptr, "/a", 100), -3);
    EXPECT_EQ(Tessel_file_send(kDev, ::testing::TempDir().c_str(), "/a", 100), -3);  // a directory
    EXPECT_EQ(Tessel_file_send(kDev, path.c_str(), nullptr, 100), -3);
    EXPECT_EQ(Tessel_file_send(kDev, path.c_str(), too_long.c_str(), 100), -3);
    EXPECT_EQ(fake().sent_count(), 0u);
    EXPECT_EQ(pull_server(entry()).upload_file.load(), nullptr);
    // The longest path that fits.
    EXPECT_EQ(Tessel_file_send(kDev, path.c_str(), longest.c_str(), 0), -2);
    // The -2 above shows that the path was accepted: the request went out and, with timeout 0,
    // nobody pulled.
    std::vector<SentMessage> r = fake().sent_of_type(kDev, 14);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].bytes.size(), 1499u);
    EXPECT_EQ(r[0].text(12), longest);
}

TEST_F(UploadTest, ShortOrBusyPullsAreDropped) {
    const std::string path = write_temp_file("upload", pattern_bytes(10));
    auto result = send_async(path);
    EXPECT_TRUE(term().deliver(Msg(14, 7)).empty());
    // Holds the upload row for this terminal as a pull in progress would, so the next pull finds
    // it taken and is dropped without an answer.
    const int slot = claim_slot(kRowUpload, kDev);
    ASSERT_NE(slot, 0);
    EXPECT_TRUE(term().pull(14, 0).empty());
    // The firmware pump of the same terminal is not held up by it.
    std::vector<SentMessage> fw = term().pull(4, 0);
    ASSERT_EQ(fw.size(), 1u);
    EXPECT_EQ(fw[0].bytes, (Bytes{4, 0, 3, 0}));  // no image: the end
    release_slot(kRowUpload, slot);
    // The dropped pulls left no trace, so the upload still waits for its first pull and then runs
    // as usual.
    EXPECT_EQ(entry().op_state.load(), kOpUploadRequest);
    EXPECT_EQ(term().pull_all(14), read_whole_file(path));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(UploadTest, PullWithoutAnUploadGetsTheEnd) {
    std::vector<SentMessage> r = term().pull(14, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_end(r[0]));
    EXPECT_EQ(entry().op_state.load(), kOpIdle);
}

TEST_F(UploadTest, ProgressByRunningTransfer) {
    DeviceEntry &e = entry();
    int32_t offset = 77;
    EXPECT_EQ(Tessel_get_process(0x5555, &offset), -1);
    EXPECT_EQ(Tessel_get_process(kDev, &offset), -3);  // nothing runs
    EXPECT_EQ(offset, 77);
    // Three different values show which counter each state reads: documents 11, channel 0 of the
    // stream 22, uploads 33. The other states report 0, even kOpUploadRequest while upload_offset
    // is 33.
    document_sender(e).position = 11;
    stream_channels(e).offset[0] = 22;
    pull_server(e).upload_offset = 33;
    struct Case {
        int32_t state;
        int32_t expected;
    } cases[] = {{kOpDocStart, 0},   {kOpDocRunning, 11}, {kOpDownloading, 22},
                 {kOpUploading, 33}, {kOpCommand, 0},     {kOpUploadRequest, 0}};
    for (const Case &c : cases) {
        e.op_state = c.state;
        offset = -1;
        EXPECT_EQ(Tessel_get_process(kDev, &offset), 0) << c.state;
        EXPECT_EQ(offset, c.expected) << c.state;
    }
    // The state is still a running one here, so -3 comes from the null pointer.
    EXPECT_EQ(Tessel_get_process(kDev, nullptr), -3);
    e.op_state = kOpIdle;
}

}  // namespace
}  // namespace nuv::test
