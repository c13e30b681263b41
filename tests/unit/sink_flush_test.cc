// A file sink keeps a window's blocks in its buffer and writes them out when
// the window is complete, before the window's acknowledgement leaves: each
// acknowledgement, seen by the terminal inside the send, finds the bytes it
// counts in the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "NUV_link_api.h"
#include "support/library_fixture.h"
#include "support/stream_terminal.h"

namespace nuv::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDev = 71;

struct AckSeen {
    uint8_t code;
    uint32_t value;
    int64_t file_bytes;  // the size of the sink's file as the acknowledgement was sent; -1: none
};

int64_t size_of(const fs::path &p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

class SinkFlushTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir_ = scratch_.path() / "flush";
        fs::create_directories(dir_);
        term_ = &linked_terminal(kDev);
    }
    // Every stream acknowledgement on channel ch, with the size of file (or,
    // when it is gone, of done) at the moment it was sent.
    void watch(uint8_t ch, const fs::path &file, const fs::path &done) {
        fake().set_send_probe([this, ch, file, done](const SentMessage &m) {
            if (m.dev_id != kDev || m.type() != 13 || m.bytes.size() < 12 || m.bytes[2] != ch) return;
            int64_t n = size_of(file);
            if (n < 0) n = size_of(done);
            std::lock_guard<std::mutex> guard(mu_);
            seen_.push_back({m.bytes[3], m.u32(4), n});
        });
    }
    std::vector<AckSeen> seen() {
        std::lock_guard<std::mutex> guard(mu_);
        return seen_;
    }
    // Each window's and the transfer's acknowledgement found its bytes in the file.
    void expect_on_disk_at_each_ack(size_t total, size_t windows) {
        size_t checked = 0;
        for (const AckSeen &a : seen()) {
            if ((a.code == 2 && a.value > 0) || a.code == 3) {
                EXPECT_EQ(a.file_bytes, static_cast<int64_t>(a.value)) << "code " << int(a.code);
                ++checked;
            }
        }
        EXPECT_EQ(checked, windows);
        ASSERT_FALSE(seen().empty());
        EXPECT_EQ(seen().back().code, 3);
        EXPECT_EQ(seen().back().value, total);
    }

    fs::path dir_;
    FakeTerminal *term_ = nullptr;
    std::mutex mu_;
    std::vector<AckSeen> seen_;
};

// 25 windows of three blocks: 3300 bytes each, less than the 4 KB a stdio
// stream would otherwise hold back.
constexpr size_t kBytes = 25 * 3 * 1100;

TEST_F(SinkFlushTest, DownloadWindowIsInTheFileBeforeItsAcknowledgement) {
    const fs::path local = dir_ / "download.bin";
    watch(0, local, local);
    const Bytes data = pattern_bytes(kBytes, 9);
    auto filter = std::make_shared<FileRequestFilter>();
    fake().set_responder([&, filter](const SentMessage &m) {
        if (m.dev_id == kDev && filter->is_new(m)) StreamTerminal(*term_, 0).send_transfer("*W", data, 3);
    });
    ASSERT_EQ(Tessel_file_get(kDev, "/data/big.bin", local.string().c_str(), 2000), 0);
    // The download ends as its file is closed; the last acknowledgement
    // leaves just after, from the terminal's delivery.
    fake().drain();
    fake().set_send_probe(nullptr);
    expect_on_disk_at_each_ack(kBytes, 25);
}

TEST_F(SinkFlushTest, AutosavedFrameWindowIsInTheFileBeforeItsAcknowledgement) {
    ASSERT_EQ(Tessel_autosave_frame(1, dir_.string().c_str()), 0);
    const fs::path final_path = dir_ / std::to_string(kDev) / "cam" / "shot.jpg";
    watch(1, final_path.string() + ".pupt", final_path);
    StreamTerminal(*term_, 1).send_transfer("text:cam/shot.jpg", pattern_bytes(kBytes, 3), 3);
    fake().set_send_probe(nullptr);
    expect_on_disk_at_each_ack(kBytes, 25);
    EXPECT_EQ(size_of(final_path), static_cast<int64_t>(kBytes));
}

}  // namespace
}  // namespace nuv::test
