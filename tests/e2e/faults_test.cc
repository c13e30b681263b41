// The API library over the real link server against virtual terminals that
// misbehave in the transfers themselves: a terminal that stops every transfer
// after a number of windows, and one that gives blocks of its upload stream a
// wrong check byte. Each case checks what the calls return, what the host's
// files hold and what the terminal stored, and that the same device entry
// works again once the terminal behaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "NUV_link_api.h"
#include "e2e/e2e_library.h"
#include "support/loopback.h"
#include "terminal/link_terminal.h"

namespace fs = std::filesystem;
using namespace nuv::sim;

namespace {

using nuv::test::eventually;
using nuv::test::pattern;
using nuv::test::read_file;
using nuv::test::write_file;

class SimFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { init_result_ = nuv::test::init_e2e_library(); }

    void SetUp() override {
        ASSERT_NE(nuv::test::e2e_net(), 0u) << "no free block of loopback addresses";
        ASSERT_EQ(init_result_, TESSEL_OK);
        slot_ = ++next_slot_;
        ASSERT_LE(static_cast<uint32_t>(slot_), nuv::test::kFaultsSlots) << "more cases than addresses";
        root_ = fs::temp_directory_path() / ("nuv_e2e_faults_" + std::to_string(::getpid())) /
                std::to_string(slot_);
        fs::remove_all(root_);
        fs::create_directories(root_ / "host");
    }
    void TearDown() override {
        terminal_.reset();
        fs::remove_all(root_);
        std::error_code ec;
        fs::remove(root_.parent_path(), ec);  // the process's folder, once its last case is gone
    }

    // This test's terminal: its own dev_id and address, the sandbox under root_.
    TerminalSettings settings(const FaultConfig &faults) const {
        TerminalSettings s;
        s.dev_id = 31000 + static_cast<uint32_t>(slot_);
        s.serial = "FLT" + std::to_string(s.dev_id);
        s.mac = {0x02, 0x14, 0x20, 0x30, 0x40, static_cast<uint8_t>(slot_)};
        // After the addresses of e2e_test.cc in the shared block.
        s.ip = nuv::test::e2e_net() + nuv::test::kE2eSlots + static_cast<uint32_t>(slot_);
        s.port = 3350;
        std::copy(std::begin(nuv::test::kE2eKey), std::end(nuv::test::kE2eKey), s.key.begin());
        s.directory = root_ / "device";
        s.timing.retry_ms = 60;
        s.timing.status_interval_ms = 1000;
        s.faults = faults;
        return s;
    }

    // Starts the terminal (in place of the one before, which is unlinked and
    // stopped first) and links it; the library keeps the same device entry.
    // before_start sets hooks on the new terminal's link.
    int32_t start_terminal(const TerminalSettings &s, const std::function<void(SimTerminal &)> &before_start = {}) {
        if (terminal_) {
            Tessel_disconnect_dev(static_cast<int32_t>(s.dev_id));
            terminal_.reset();
        }
        terminal_ = std::make_unique<SimTerminal>(s, nullptr, nullptr);
        if (before_start) before_start(*terminal_);
        std::string error;
        EXPECT_TRUE(terminal_->start(error)) << error;
        const std::string ip = format_ipv4(s.ip);
        int32_t dev = -1;
        for (int i = 0; i < 3 && dev <= 0; ++i) dev = Tessel_connect_dev(ip.c_str(), 3350, 1000);
        EXPECT_EQ(dev, static_cast<int32_t>(s.dev_id));
        return dev;
    }

    fs::path device_path(const std::string &p) const { return root_ / "device" / p.substr(1); }
    std::string host_path(const std::string &name) const { return (root_ / "host" / name).string(); }

    static FaultConfig stall_after(int windows) {
        FaultConfig f;
        f.stall_after_windows = windows;
        return f;
    }
    static FaultConfig bad_checks(double probability, uint64_t seed) {
        FaultConfig f;
        f.bad_check = probability;
        f.seed = seed;
        return f;
    }

    static inline int32_t init_result_ = -99;
    static inline int next_slot_ = 0;  // only the gtest main thread starts tests
    int slot_ = 0;
    fs::path root_;
    std::unique_ptr<SimTerminal> terminal_;
};

// The terminal sends one window of the file and then nothing: the call gives
// up after a time-out without progress, and the local file holds exactly the
// bytes that arrived, never more and never other ones.
TEST_F(SimFaults, StalledDownloadKeepsOnlyWhatArrivedAndTheNextOneIsWhole) {
    const TerminalSettings stalling = settings(stall_after(1));
    int32_t dev = start_terminal(stalling);
    ASSERT_GT(dev, 0);
    const nuv::sim::Bytes data = pattern(30000, 21);
    write_file(device_path("/logs/stall.bin"), data);
    const std::string local = host_path("stall.bin");

    EXPECT_EQ(Tessel_file_get(dev, "/logs/stall.bin", local.c_str(), 400), TESSEL_E_TIMEOUT);
    const nuv::sim::Bytes part = read_file(local);
    EXPECT_EQ(part.size(), StreamSender::kBlock * static_cast<size_t>(stalling.timing.stream_window));
    ASSERT_LT(part.size(), data.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin()));

    // The same file from the terminal that no longer stalls, through the
    // device entry that gave up on the first attempt.
    dev = start_terminal(settings(FaultConfig{}));
    ASSERT_GT(dev, 0);
    EXPECT_EQ(Tessel_file_get(dev, "/logs/stall.bin", local.c_str(), 1000), TESSEL_OK);
    EXPECT_TRUE(read_file(local) == data);
}

// Uploads and documents are pulled by the terminal, which stops pulling: the
// call returns -2 and the terminal keeps no file, since it stores one only
// when the transfer ends. Afterwards both go through whole.
TEST_F(SimFaults, StalledUploadAndDocumentAreNotStored) {
    int32_t dev = start_terminal(settings(stall_after(1)));
    ASSERT_GT(dev, 0);
    struct Case {
        const char *what;
        std::function<int32_t(const char *local, int32_t timeout)> send;
        const char *device;
        size_t size;  // more than one chunk or window
    } cases[] = {
        {"upload", [&](const char *p, int32_t t) { return Tessel_file_send(dev, p, "/up/stall.bin", t); },
         "/up/stall.bin", 6000},
        {"att doc", [&](const char *p, int32_t t) { return Tessel_send_att_doc(dev, p, t); }, "/qlda.wts",
         20000},
    };
    uint32_t seed = 30;
    for (const auto &c : cases) {
        const std::string local = host_path(std::string("send_") + std::to_string(seed));
        write_file(local, pattern(c.size, seed++));
        EXPECT_EQ(c.send(local.c_str(), 400), TESSEL_E_TIMEOUT) << c.what;
        EXPECT_FALSE(fs::exists(device_path(c.device))) << c.what;
    }
    const auto summary = terminal_->behaviour().summary();
    EXPECT_TRUE(summary.documents.empty());
    for (const auto &p : summary.pulls) EXPECT_FALSE(p.ok) << p.device_path;

    dev = start_terminal(settings(FaultConfig{}));
    ASSERT_GT(dev, 0);
    seed = 30;
    for (const auto &c : cases) {
        const std::string local = host_path(std::string("send_") + std::to_string(seed));
        EXPECT_EQ(c.send(local.c_str(), 1000), TESSEL_OK) << c.what;
        EXPECT_TRUE(eventually([&] { return fs::exists(device_path(c.device)); }, 2000)) << c.what;
        EXPECT_TRUE(read_file(device_path(c.device)) == pattern(c.size, seed++)) << c.what;
    }
}

// A block whose check byte does not match is refused, so its window stays
// open and the terminal sends it again: downloads and a listing of several
// blocks come out exactly as the terminal holds them.
TEST_F(SimFaults, BadCheckBytesAreRefusedAndTheWindowComesAgain) {
    int32_t dev = start_terminal(settings(bad_checks(0.2, 4242)));
    ASSERT_GT(dev, 0);
    const size_t sizes[] = {25000, 1100, 1, 0};
    for (size_t size : sizes) {
        const std::string device = "/logs/f" + std::to_string(size) + ".bin";
        write_file(device_path(device), pattern(size, 40 + static_cast<uint32_t>(size)));
        const std::string local = host_path("f" + std::to_string(size));
        ASSERT_EQ(Tessel_file_get(dev, device.c_str(), local.c_str(), 1000), TESSEL_OK) << size;
        EXPECT_TRUE(read_file(local) == pattern(size, 40 + static_cast<uint32_t>(size))) << size;
    }

    // Long names, so the listing takes several blocks.
    std::vector<std::pair<std::string, int32_t>> want;
    for (int i = 0; i < 60; ++i) {
        const std::string name =
            "/data/entry_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "_with_a_longer_name.txt";
        write_file(device_path(name), pattern(static_cast<size_t>(i) * 7, 50));
        want.emplace_back(name, i * 7);
    }
    fs::create_directories(device_path("/data/zz_sub"));
    want.emplace_back("/data/zz_sub", -1);
    ASSERT_EQ(Tessel_file_getlist(dev, "/data", nullptr, nullptr, 0, 1000), 0);
    std::vector<std::pair<std::string, int32_t>> got;
    char entry[TESSEL_INFO_TEXT_SIZE];
    int32_t size = 0;
    while (Tessel_file_getlist(dev, "/data", entry, &size, 1, 1000) == 0) got.emplace_back(entry, size);
    EXPECT_EQ(got, want);

    // Wrong check bytes were sent, or the case showed nothing.
    EXPECT_GT(terminal_->behaviour().summary().faults.bad_checks, 0u);
}

// The check byte decisions come from the seed alone: a transfer of one
// window, repeated until every block came through, meets the same number of
// them each time it runs with the same seed. The window is repeated only when
// the host did not complete it, given a retry interval far above the
// loopback's answer time.
TEST_F(SimFaults, SameSeedGivesTheSameBadChecks) {
    const nuv::sim::Bytes data = pattern(5000, 60);  // five blocks: one window
    write_file(device_path("/one.bin"), data);
    const std::string local = host_path("one.bin");
    for (uint64_t seed : {uint64_t{7}, uint64_t{9}}) {
        uint64_t counted[2] = {0, 0};
        for (uint64_t &count : counted) {
            TerminalSettings s = settings(bad_checks(0.3, seed));
            s.timing.retry_ms = 200;
            const int32_t dev = start_terminal(s);
            ASSERT_GT(dev, 0);
            ASSERT_EQ(Tessel_file_get(dev, "/one.bin", local.c_str(), 5000), TESSEL_OK) << seed;
            EXPECT_TRUE(read_file(local) == data) << seed;
            count = terminal_->behaviour().summary().faults.bad_checks;
        }
        EXPECT_GT(counted[0], 0u) << seed;
        EXPECT_EQ(counted[0], counted[1]) << seed;
    }
}

}  // namespace

// Real datagrams lost on the terminal's socket, each way, from a seeded
// generator: the terminal's side finds every loss by its timer and recovers
// it, so a download (windows of the upload stream), an upload (pulls) and a
// document (window requests) arrive byte for byte. The loss starts once the
// link is up, so the case is about the transfers, not the handshake.
TEST_F(SimFaults, TransfersThroughALossyLinkArriveWhole) {
    struct Loss {
        std::mutex mutex;
        std::mt19937_64 rng{2121};  // the seed: a failing run can be replayed
        std::bernoulli_distribution lose{0.1};
        std::atomic<bool> on{false};
        std::atomic<uint64_t> lost_out{0}, lost_in{0};
        bool decide() {
            if (!on.load()) return false;
            std::lock_guard<std::mutex> g(mutex);
            return lose(rng);
        }
    };
    auto loss = std::make_shared<Loss>();
    const int32_t dev = start_terminal(settings(FaultConfig{}), [loss](SimTerminal &t) {
        t.link().on_sent = [loss](nuv::link::Kind, std::vector<uint8_t> &) {
            if (!loss->decide()) return true;
            loss->lost_out.fetch_add(1);
            return false;
        };
        t.link().lose_received = [loss](const uint8_t *, size_t) {
            if (!loss->decide()) return false;
            loss->lost_in.fetch_add(1);
            return true;
        };
    });
    ASSERT_GT(dev, 0);
    loss->on = true;

    struct Case {
        const char *what;
        size_t size;
        // Runs the transfer of data; returns the call's result and what arrived.
        std::function<int32_t(const nuv::sim::Bytes &data, nuv::sim::Bytes &arrived)> run;
    };
    const Case cases[] = {
        {"download", 120000,
         [&](const nuv::sim::Bytes &data, nuv::sim::Bytes &arrived) {
             write_file(device_path("/logs/lossy.bin"), data);
             const std::string local = host_path("lossy_download.bin");
             int32_t r = Tessel_file_get(dev, "/logs/lossy.bin", local.c_str(), 3000);
             arrived = read_file(local);
             return r;
         }},
        {"upload", 20000,
         [&](const nuv::sim::Bytes &data, nuv::sim::Bytes &arrived) {
             const std::string local = host_path("lossy_upload.bin");
             write_file(local, data);
             int32_t r = Tessel_file_send(dev, local.c_str(), "/up/lossy.bin", 3000);
             // The terminal stores the file once the end of it reached it.
             eventually([&] { return fs::exists(device_path("/up/lossy.bin")); }, 3000);
             arrived = read_file(device_path("/up/lossy.bin"));
             return r;
         }},
        {"document", 60000,
         [&](const nuv::sim::Bytes &data, nuv::sim::Bytes &arrived) {
             const std::string local = host_path("lossy_doc.bin");
             write_file(local, data);
             int32_t r = Tessel_send_docfile(dev, 1, "/docs/lossy.bin", local.c_str(), 3000);
             eventually([&] { return fs::exists(device_path("/docs/lossy.bin")); }, 3000);
             arrived = read_file(device_path("/docs/lossy.bin"));
             return r;
         }},
    };
    uint32_t seed = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const nuv::sim::Bytes data = pattern(c.size, seed++);
        nuv::sim::Bytes arrived;
        // A request of the host whose two copies are both lost ends the call
        // before the transfer begins (about one call in a hundred here); the
        // host application calls again, as it would.
        int32_t r = c.run(data, arrived);
        for (int again = 0; again < 2 && r != TESSEL_OK; ++again) r = c.run(data, arrived);
        EXPECT_EQ(r, TESSEL_OK);
        EXPECT_EQ(arrived.size(), data.size());
        EXPECT_TRUE(arrived == data) << "the bytes differ";
    }
    EXPECT_GT(loss->lost_out.load(), 0u) << "no loss on the way out: the case proves nothing";
    EXPECT_GT(loss->lost_in.load(), 0u) << "no loss on the way in: the case proves nothing";
    loss->on = false;
}
