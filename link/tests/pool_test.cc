// Terminals driven by a shared TerminalPool instead of a thread each, against
// the real server over loopback: they link (by themselves and when invited),
// carry messages in order, keep their links alive, come back after the host
// restarts and stop cleanly while the others run on.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "link/server.h"
#include "link/terminal.h"
#include "link/terminal_pool.h"
#include "loopback_server.h"
#include "test_support.h"

namespace nuv::link {
namespace {

using test::kKey;
using test::loopback;
using test::wait_for;

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TerminalPool::shared_threads()) GTEST_SKIP() << "terminal pools run on epoll (Linux)";
        network_.has_broadcast = false;
        std::vector<uint32_t> addresses;
        for (uint32_t i = 1; i <= kMost; ++i) addresses.push_back(loopback(4, i));
        port_ = test::free_port(addresses);
        network_.discovery_port = port_;
        network_.keepalive_ms = 200;
        server_port_ = test::free_port();
    }
    void TearDown() override {
        terminals_.clear();
        pool_.reset();
        server_.reset();
    }

    // A fresh pool; the terminals of the one before must be gone.
    TerminalPool &new_pool(int threads) {
        terminals_.clear();
        pool_ = std::make_unique<TerminalPool>(threads);
        return *pool_;
    }

    void start_server(bool goodbye = true) {
        ServerCallbacks callbacks;
        callbacks.on_link = [this](uint32_t, uint8_t *) { links_.fetch_add(1); };
        callbacks.on_message = [this](uint32_t dev_id, const uint8_t *m, uint32_t n, int32_t) {
            std::lock_guard<std::mutex> guard(mutex_);
            echoes_[dev_id].emplace_back(m, m + n);
        };
        std::string error;
        server_ = test::start_loopback_server(server_port_, network_, goodbye, std::move(callbacks), error);
        ASSERT_TRUE(server_) << error;
    }

    // Spaced so that the site's links fall in two of the server's shards, four or so in each.
    static uint32_t dev(uint32_t index) { return 3000 + 16 * index; }

    TerminalConfig config(uint32_t index, bool to_server = true) {
        TerminalConfig c;
        c.dev_id = dev(index);
        c.bind = {loopback(4, index), port_};
        if (to_server) c.server = {loopback(0, 1), server_port_};
        c.key = derive_terminal_key(kKey.data(), c.dev_id);
        c.retry_ms = 20;
        c.host_timeout_ms = 600;
        c.keepalive_ms = 200;
        return c;
    }

    // A terminal on the pool that echoes every message it takes, sending
    // from inside its callback as terminals do.
    Terminal &add(TerminalPool &pool, const TerminalConfig &c) {
        terminals_.push_back(std::make_unique<Terminal>(c));
        Terminal &t = *terminals_.back();
        t.on_message = [&t](const uint8_t *m, size_t n, int32_t) {
            EXPECT_GT(t.send(m, n), 0) << "linked while its message arrives";
        };
        t.on_sent = [this](Kind kind, std::vector<uint8_t> &) {
            if (kind == Kind::kPing) pings_.fetch_add(1);
            return true;
        };
        std::string error;
        EXPECT_TRUE(t.start(pool, error)) << error;
        return t;
    }

    bool all_linked(const std::vector<Terminal *> &site) const {
        for (auto *t : site)
            if (!t->linked()) return false;
        return true;
    }

    size_t echoes_of(uint32_t dev_id) {
        std::lock_guard<std::mutex> guard(mutex_);
        return echoes_[dev_id].size();
    }

    static constexpr uint32_t kMost = 12;
    NetworkSettings network_;
    uint16_t port_ = 0, server_port_ = 0;
    std::atomic<int> links_{0};
    std::atomic<int> pings_{0};
    std::mutex mutex_;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> echoes_;  // guarded by mutex_
    std::unique_ptr<Server> server_;
    std::unique_ptr<TerminalPool> pool_;
    std::vector<std::unique_ptr<Terminal>> terminals_;  // stopped before the pool goes
};

TEST_F(PoolTest, TerminalsLinkAndCarryMessagesInOrder) {
    start_server();
    TerminalPool &pool = new_pool(2);
    std::vector<Terminal *> site;
    // Half link by themselves, half only when invited.
    for (uint32_t i = 1; i <= 8; ++i) site.push_back(&add(pool, config(i, i % 2 == 1)));
    EXPECT_EQ(pool.size(), 8u);
    for (uint32_t i = 2; i <= 8; i += 2) server_->linkto(dev(i), loopback(4, i), port_);
    ASSERT_TRUE(wait_for([&] { return links_ == 8; }, 5000));
    ASSERT_TRUE(wait_for([&] { return all_linked(site); }));

    // A run of messages to every terminal: each echo comes back, in the order sent.
    const int kRun = 40;
    for (int k = 0; k < kRun; ++k)
        for (uint32_t i = 1; i <= 8; ++i) {
            uint8_t m[8];
            put_u32(m, dev(i));
            put_u32(m + 4, static_cast<uint32_t>(k));
            ASSERT_EQ(server_->send(dev(i), m, sizeof m), 0);
        }
    ASSERT_TRUE(wait_for([&] {
        for (uint32_t i = 1; i <= 8; ++i)
            if (echoes_of(dev(i)) < static_cast<size_t>(kRun)) return false;
        return true;
    }, 5000));
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = 1; i <= 8; ++i) {
        const auto &got = echoes_[dev(i)];
        ASSERT_EQ(got.size(), static_cast<size_t>(kRun));
        for (int k = 0; k < kRun; ++k) {
            ASSERT_EQ(got[static_cast<size_t>(k)].size(), 8u);
            EXPECT_EQ(get_u32(got[static_cast<size_t>(k)].data()), dev(i));
            EXPECT_EQ(get_u32(got[static_cast<size_t>(k)].data() + 4), static_cast<uint32_t>(k)) << "dev " << i;
        }
    }
}

// An idle link still gets its pings from the pool's timers, and the link
// lives on the server's pings past the host time-out; yet a terminal wakes
// for its pings only, not every few milliseconds.
TEST_F(PoolTest, IdleLinksStayUpOnTheirTimers) {
    start_server();
    TerminalPool &pool = new_pool(1);
    std::vector<Terminal *> site;
    for (uint32_t i = 1; i <= 4; ++i) site.push_back(&add(pool, config(i)));
    ASSERT_TRUE(wait_for([&] { return links_ == 4; }, 5000));
    pings_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // over twice the host time-out
    EXPECT_TRUE(all_linked(site));
    EXPECT_EQ(links_, 4) << "nobody took the other side for gone";
    // 4 terminals x 1.5 s / 200 ms: about 30 pings; a timer that fired on
    // every turn would send one per turn.
    EXPECT_GE(pings_.load(), 12);
    EXPECT_LE(pings_.load(), 48);
}

TEST_F(PoolTest, TerminalsComeBackAfterTheHostRestarts) {
    for (const bool goodbye : {false, true}) {
        SCOPED_TRACE(goodbye ? "shut down" : "killed");
        TerminalPool &pool = new_pool(2);
        start_server(goodbye);
        std::vector<Terminal *> site;
        for (uint32_t i = 1; i <= 4; ++i) site.push_back(&add(pool, config(i, i % 2 == 1)));
        for (uint32_t i = 2; i <= 4; i += 2) server_->linkto(dev(i), loopback(4, i), port_);
        ASSERT_TRUE(wait_for([&] { return links_ == 4; }, 5000));
        server_.reset();
        if (goodbye) {
            EXPECT_TRUE(wait_for([&] {
                for (auto *t : site)
                    if (t->linked()) return false;
                return true;
            }, 300)) << "told at once";
        }
        links_ = 0;
        start_server(goodbye);
        // The invited ones come back to the host they were linked to.
        EXPECT_TRUE(wait_for([&] { return links_ == 4; }, 6000)) << links_.load() << " of 4";
        EXPECT_TRUE(wait_for([&] { return all_linked(site); }));
        terminals_.clear();
        server_.reset();
        links_ = 0;
    }
}

// The host's key exchanges in all are its setting a second: a site larger
// than that links over a few seconds, the hellos over budget refused and
// counted, and every terminal links in the end by its own resends.
TEST_F(PoolTest, TheHostsKeyExchangeBudgetPacesASite) {
    network_.handshakes_per_s = 4;
    start_server();
    TerminalPool &pool = new_pool(2);
    std::vector<Terminal *> site;
    for (uint32_t i = 1; i <= kMost; ++i) site.push_back(&add(pool, config(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(links_.load(), 4 + 2) << "the burst and 0.3 s of the rate";
    EXPECT_GT(server_->counters().get(Drop::kRateLimited), 0u);
    EXPECT_TRUE(wait_for([&] { return links_ == static_cast<int>(kMost); }, 8000)) << links_.load();
}

TEST_F(PoolTest, StoppingSomeLeavesTheOthersRunning) {
    start_server();
    TerminalPool &pool = new_pool(2);
    std::vector<Terminal *> site;
    for (uint32_t i = 1; i <= 6; ++i) site.push_back(&add(pool, config(i)));
    ASSERT_TRUE(wait_for([&] { return links_ == 6; }, 5000));

    // Stopped while messages reach them: the stop waits out a turn under way.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        uint8_t m[8] = {1};
        while (sending.load())
            for (uint32_t i = 1; i <= 6; ++i) server_->send(dev(i), m, sizeof m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    site[0]->stop();
    site[1]->stop();
    site[1]->stop();  // twice is harmless
    sending = false;
    sender.join();
    EXPECT_EQ(pool.size(), 4u);

    // The others still answer.
    const size_t before = echoes_of(dev(6));
    uint8_t m[4] = {9};
    ASSERT_EQ(server_->send(dev(6), m, sizeof m), 0);
    EXPECT_TRUE(wait_for([&] { return echoes_of(dev(6)) > before; }));

    // A stopped terminal starts again on the same pool and links again.
    const int links_before = links_.load();
    std::string error;
    ASSERT_TRUE(site[0]->start(pool, error)) << error;
    EXPECT_TRUE(wait_for([&] { return links_ > links_before; }, 3000));
    EXPECT_EQ(pool.size(), 5u);

    // The whole pool at once, then each terminal: nothing left to wait for.
    pool.stop();
    const auto t0 = std::chrono::steady_clock::now();
    terminals_.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(pool.size(), 0u);
    std::string refused;
    terminals_.push_back(std::make_unique<Terminal>(config(7)));
    EXPECT_FALSE(terminals_.back()->start(pool, refused));
    EXPECT_NE(refused.find("stopped"), std::string::npos) << refused;
}

}  // namespace
}  // namespace nuv::link
