// Faults on the host's side, over the real link server to a virtual terminal
// on loopback: a download into a path that cannot be written, a disk that
// fills up (/dev/full), a document deleted while it is sent, an autosave
// directory that disappears. Each gives its result code or the data is
// dropped, nothing crashes, and the link keeps working afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "support/loopback.h"
#include "NUV_link_api.h"
#include "terminal/link_terminal.h"

namespace fs = std::filesystem;
using namespace nuv::sim;

namespace {

using nuv::test::free_port;
using nuv::test::pattern;
using nuv::test::write_file;
using nuv::test::read_file;
using nuv::test::eventually;

constexpr char kKeyText[] = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
constexpr uint8_t kKey[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                              0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
// The terminal's address: the first of a loopback block found free at start.
uint32_t terminal_ip() { return nuv::test::free_net(1) + 1; }
constexpr int32_t kDev = 7100;

class LocalFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("NUV_LINK_BROADCAST", "off", 1);
        setenv("NUV_LINK_SEARCH", nuv::test::ipv4_text(terminal_ip()).c_str(), 1);
        ASSERT_EQ(Tessel_init("127.0.0.1", free_port(), kKeyText), TESSEL_OK);
    }

    void SetUp() override {
        root_ = fs::temp_directory_path() / ("nuv_local_faults_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "host");
        TerminalSettings s;
        s.dev_id = kDev;
        s.ip = terminal_ip();
        std::copy(std::begin(kKey), std::end(kKey), s.key.begin());
        s.directory = root_ / "device";
        s.timing.retry_ms = 60;
        s.timing.frame_retry_ms = 300;
        terminal_ = std::make_unique<SimTerminal>(s, nullptr, nullptr);
        std::string error;
        ASSERT_TRUE(terminal_->start(error)) << error;
        int32_t dev = -1;
        for (int i = 0; i < 3 && dev <= 0; ++i) dev = Tessel_connect_dev(nuv::test::ipv4_text(terminal_ip()).c_str(), 3350, 1000);
        ASSERT_EQ(dev, kDev);
    }
    void TearDown() override {
        Tessel_autosave_frame(0, nullptr);
        terminal_.reset();
        fs::remove_all(root_);
    }

    // The link still carries requests and transfers after a fault.
    void expect_still_working() {
        EXPECT_EQ(Tessel_send_cmd(kDev, "beep", 1000), 0);
        write_file(root_ / "device" / "after.bin", pattern(2000, 99));
        fs::path local = root_ / "host" / "after.bin";
        EXPECT_EQ(Tessel_file_get(kDev, "/after.bin", local.c_str(), 1000), 0);
        EXPECT_EQ(read_file(local), pattern(2000, 99));
    }

    fs::path root_;
    std::unique_ptr<SimTerminal> terminal_;
};

TEST_F(LocalFaults, DownloadIntoAPathThatCannotBeWritten) {
    write_file(root_ / "device" / "logs" / "a.bin", pattern(4000, 1));
    write_file(root_ / "host" / "plain_file", pattern(10, 2));
    fs::create_directories(root_ / "host" / "a_directory");
    const struct {
        const char *name;
        fs::path local;
    } cases[] = {
        {"under a regular file", root_ / "host" / "plain_file" / "sub" / "a.bin"},
        {"a directory", root_ / "host" / "a_directory"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Tessel_file_get(kDev, "/logs/a.bin", c.local.c_str(), 1000), TESSEL_E_REFUSED) << c.name;
    }
    EXPECT_EQ(read_file(root_ / "host" / "plain_file"), pattern(10, 2));
    expect_still_working();
}

TEST_F(LocalFaults, DownloadOntoAFullDisk) {
    write_file(root_ / "device" / "logs" / "big.bin", pattern(30000, 3));
    // Every write to /dev/full fails: the bytes cannot be kept, so the
    // download must not be reported as done.
    EXPECT_EQ(Tessel_file_get(kDev, "/logs/big.bin", "/dev/full", 1000), TESSEL_E_REFUSED);
    expect_still_working();
}

TEST_F(LocalFaults, DocumentDeletedWhileItIsSent) {
    fs::path doc = root_ / "host" / "doc.wts";
    const Bytes data = pattern(300000, 4);
    write_file(doc, data);
    int32_t result = 99;
    std::thread sender([&] { result = Tessel_send_att_doc(kDev, doc.c_str(), 2000); });
    // Deleted as soon as the transfer is under way (or at once if it is quick).
    eventually([&] { return fs::exists(root_ / "device" / "qlda.wts"); }, 2000);
    fs::remove(doc);
    sender.join();
    // The open file stays readable after its name is gone: the document is
    // whole, or the call reports a failure; never a cut document reported as sent.
    if (result == TESSEL_OK) {
        EXPECT_EQ(read_file(root_ / "device" / "qlda.wts"), data);
    } else {
        EXPECT_TRUE(result == TESSEL_E_TIMEOUT || result == TESSEL_E_REFUSED) << result;
    }
    // Gone before the call: refused, nothing sent.
    EXPECT_EQ(Tessel_send_att_doc(kDev, doc.c_str(), 500), TESSEL_E_REFUSED);
    expect_still_working();
}

TEST_F(LocalFaults, AutosaveDirectoryThatDisappears) {
    fs::path dir = root_ / "host" / "auto";
    fs::create_directories(dir);
    ASSERT_EQ(Tessel_autosave_frame(1, dir.c_str()), 0);
    // Removed: the directories are made again for the next frame.
    fs::remove_all(dir);
    terminal_->behaviour().add_frame(Frame{"cam:5/2024-03-01/one.jpg", pattern(4000, 5)});
    fs::path saved = dir / std::to_string(kDev) / "5" / "one.jpg";
    EXPECT_TRUE(eventually([&] { return fs::exists(saved) && read_file(saved) == pattern(4000, 5); }, 8000));
    // Replaced by a regular file: no frame can be saved, and it is dropped.
    fs::remove_all(dir);
    write_file(dir, pattern(10, 6));
    terminal_->behaviour().add_frame(Frame{"cam:5/2024-03-01/two.jpg", pattern(4000, 7)});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(read_file(dir), pattern(10, 6));
    EXPECT_EQ(terminal_->behaviour().summary().frames_delivered, 1u);
    expect_still_working();
}

}  // namespace
