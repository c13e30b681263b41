// The ticker that many simulated terminals share for their repeats.
#include "terminal/ticker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "terminal/behaviour.h"
#include "terminal/tests/fake_transport.h"

namespace fs = std::filesystem;
using namespace nuv::sim;
using nuv::sim::test::eventually;
using nuv::sim::test::FakeTransport;

namespace {

TEST(TickerTest, RunsEachWorkEveryPeriodUntilRemoved) {
    Ticker ticker(std::chrono::milliseconds(5));
    std::atomic<int> a{0}, b{0};
    const uint64_t ia = ticker.add([&] { a.fetch_add(1); return false; });
    const uint64_t ib = ticker.add([&] { b.fetch_add(1); return false; });
    EXPECT_NE(ia, ib);
    ASSERT_TRUE(eventually([&] { return a >= 5 && b >= 5; }));
    ticker.remove(ia);
    const int after = a.load();
    const int b_then = b.load();
    ASSERT_TRUE(eventually([&] { return b >= b_then + 5; }));
    EXPECT_EQ(a.load(), after) << "a removed work runs no more";
    ticker.remove(ib);
}

TEST(TickerTest, RemoveWaitsForAWorkUnderWay) {
    Ticker ticker(std::chrono::milliseconds(1));
    std::atomic<bool> inside{false}, entered{false};
    const uint64_t id = ticker.add([&] {
        inside = true;
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        inside = false;
        return false;
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    ticker.remove(id);
    EXPECT_FALSE(inside.load()) << "remove returned while the work still ran";
}

// A work in a hurry (a transfer waiting on its resend) gets turns at the
// fast period; once none is, turns come at the period again.
TEST(TickerTest, TurnsComeFastWhileAWorkIsInAHurry) {
    Ticker ticker(std::chrono::milliseconds(200), std::chrono::milliseconds(1));
    std::atomic<int> turns{0};
    std::atomic<bool> hurry{true};
    const uint64_t id = ticker.add([&] {
        turns.fetch_add(1);
        return hurry.load();
    });
    // Twenty turns take 20 ms in a hurry and four seconds at the period.
    ASSERT_TRUE(eventually([&] { return turns >= 20; })) << "no fast turns";
    hurry = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int calm = turns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(turns.load(), calm + 1) << "turns stayed fast after the hurry";
    ticker.remove(id);
}

// Two terminals' behaviours on one ticker: each repeats its unacknowledged
// record by itself, and a stopped one is ticked no more.
TEST(TickerTest, BehavioursRepeatOnASharedTicker) {
    Ticker ticker(Behaviour::kTickPeriod);
    const fs::path dir = fs::temp_directory_path() / ("ticker_test_" + std::to_string(::getpid()));
    FakeTransport links[2];
    std::vector<std::unique_ptr<Behaviour>> terms;
    for (int i = 0; i < 2; ++i) {
        TerminalSettings s;
        s.dev_id = 1001 + static_cast<uint32_t>(i);
        s.directory = dir / std::to_string(i);
        s.timing.record_retry_ms = 20;
        s.timing.status_interval_ms = 3600000;
        terms.push_back(std::make_unique<Behaviour>(s, links[i], nullptr, nullptr));
        std::string error;
        ASSERT_TRUE(terms.back()->start(error, &ticker)) << error;
        terms.back()->on_link(true);
        terms.back()->add_record(make_record(1, "r" + std::to_string(i)));
    }
    for (auto &link : links) EXPECT_GE(link.wait_type(12, 3).size(), 3u) << "repeated while unacknowledged";
    terms[0]->stop();
    const size_t stopped_at = links[0].of_type(12).size();
    const size_t other = links[1].of_type(12).size();
    EXPECT_GE(links[1].wait_type(12, other + 2).size(), other + 2);
    EXPECT_EQ(links[0].of_type(12).size(), stopped_at);
    terms.clear();
    fs::remove_all(dir);
}

}  // namespace
