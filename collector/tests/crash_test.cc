// Crash safety at the size: 200 terminals pushing 500 records each
// under 10% loss and 5% duplication, the collector killed with SIGKILL at
// three random moments and started again; then the same against PostgreSQL
// with two collectors whose terminals swap at every kill. Release preset
// only (see CMakeLists.txt); NUV_CRASH_TERMINALS / NUV_CRASH_RECORDS shrink it.
#include <gtest/gtest.h>

#include <cstdio>

#include "pg_server.h"
#include "site.h"

namespace nuv::collect::test {
namespace {

// Runs collectors against simulated terminals, kills and restarts them while records are flowing,
// and then compares the store with what the terminals pushed. The tests follow progress by polling
// the number of committed records and finish with the same exact comparison. main() sets this
// pointer before the tests run; while it is null, the PostgreSQL test skips itself.
PgServer *g_pg = nullptr;  // owned by main

// Keeps a long log from flooding a failure message: of 5000 characters the last 4000 remain.
std::string tail(const std::string &s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

// An unset or empty variable gives the fallback, but text that is not a number gives 0.
int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Compares how often each key occurs, not only the totals, since one lost and one doubled record
// would cancel out in a count. upper_bound() jumps over equal keys, so each distinct key is judged
// once: a record wanted once and stored twice adds 1 to missing and 0 to extra.
void expect_exactly_once(Site &site, Store &store) {
    auto want = site.expected();
    auto got = stored(store);
    EXPECT_EQ(got.size(), want.size());
    size_t missing = 0, extra = 0;
    for (auto it = want.begin(); it != want.end(); it = want.upper_bound(it->first))
        if (got.count(it->first) != want.count(it->first)) ++missing;
    for (auto it = got.begin(); it != got.end(); it = got.upper_bound(it->first))
        if (!want.contains(it->first)) ++extra;
    EXPECT_EQ(missing, 0u) << "records lost or doubled";
    EXPECT_EQ(extra, 0u) << "records nobody pushed";
}

// Time from a restart until the first new record is committed.
double time_back(const std::function<int64_t()> &count, int64_t before, int max_ms) {
    auto t0 = std::chrono::steady_clock::now();
    // A time-out is not a failure here; the result is then roughly max_ms, and the caller's final
    // count decides the test.
    wait_until([&] { return count() > before; }, max_ms);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Crash, SqliteSigkillThreeTimes) {
    const int terminals = env_int("NUV_CRASH_TERMINALS", 200), records = env_int("NUV_CRASH_RECORDS", 500);
    Site site;
    Group &g = site.add_group(terminals, records, "loss=0.1,dup=0.05", 3001);
    uint16_t port = Site::free_port();
    std::string config = site.write_config("c.toml", port, {&g}, "log_level = \"warn\"");
    std::string db = "sqlite:" + (site.dir / "c.db").string();
    const int64_t total = static_cast<int64_t>(site.expected_count());
    // Opened before the first collector starts, so the file and its schema exist and counting
    // works even while no collector is running.
    auto store = open_store(db);
    auto count = [&] { return store->count_records(std::nullopt); };

    auto c = site.collector(config, db, "c0.log");
    auto started = std::chrono::steady_clock::now();
    std::uniform_int_distribution<int> moment(1000, 5000);
    for (int k = 1; k <= 3; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(site.rng)));
        c->kill(SIGKILL);
        // Read between the kill and the restart, as the level that time_back() waits to see
        // passed.
        int64_t before = count();
        c = site.collector(config, db, "c" + std::to_string(k) + ".log");
        double back = time_back(count, before, 30000);
        std::printf("kill %d: %lld of %lld records stored; back %.2f s after the restart\n", k,
                    static_cast<long long>(before), static_cast<long long>(total), back);
        RecordProperty("time_back_s_" + std::to_string(k), std::to_string(back));
    }
    // Waits for equality, so a total that overshoots fails just like one that falls short.
    EXPECT_TRUE(wait_until([&] { return count() == total; }, 120000)) << count() << " of " << total;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(15000), 0) << c->output();
    expect_exactly_once(site, *store);
    // Closing the store runs its truncating checkpoint, which moves the WAL's content into the
    // database file. Measured earlier, the file could look too small.
    store.reset();
    auto bytes = fs::file_size(site.dir / "c.db");
    // Bytes per record and megabytes per million records are the same figure, so the two factors
    // cancel: 20,000,000 bytes for 100,000 records is 200 bytes each, or 200 MB per million.
    std::printf("%lld records in %.1f s with 3 kills; SQLite file %llu bytes (%.0f MB per million records)\n",
                static_cast<long long>(total), secs, static_cast<unsigned long long>(bytes),
                static_cast<double>(bytes) / static_cast<double>(total) * 1e6 / 1e6);
}

TEST(Crash, PostgresTwoCollectorsTerminalsMove) {
    if (!g_pg) GTEST_SKIP() << "no PostgreSQL";
    const int terminals = env_int("NUV_CRASH_TERMINALS", 200), records = env_int("NUV_CRASH_RECORDS", 500);
    Site site;
    Group &a = site.add_group(terminals / 2, records, "loss=0.1,dup=0.05", 4001);
    // Takes the remainder, so an odd number loses no terminal: 5 splits into 2 and 3.
    Group &b = site.add_group(terminals - terminals / 2, records, "loss=0.1,dup=0.05", 5001);
    // The process id keeps runs that share a server from using the same database name.
    std::string url = g_pg->create_db("crash_" + std::to_string(::getpid()));
    uint16_t port1 = Site::free_port(), port2 = Site::free_port();
    while (port2 == port1) port2 = Site::free_port();
    // Each collector serves one group; at every kill both restart with the groups swapped.
    std::string c1a = site.write_config("1a.toml", port1, {&a}, "log_level = \"warn\""),
                c1b = site.write_config("1b.toml", port1, {&b}, "log_level = \"warn\""),
                c2a = site.write_config("2a.toml", port2, {&a}, "log_level = \"warn\""),
                c2b = site.write_config("2b.toml", port2, {&b}, "log_level = \"warn\"");
    const int64_t total = static_cast<int64_t>(site.expected_count());
    auto count = [&] { return count_or_zero(url); };
    auto one = site.collector(c1a, url, "one0.log");
    auto two = site.collector(c2b, url, "two0.log");
    std::uniform_int_distribution<int> moment(1000, 5000);
    for (int k = 1; k <= 3; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(site.rng)));
        // Both go down before either restarts; otherwise the first, restarted with the other
        // group, would serve it alongside the second.
        one->kill(SIGKILL);
        two->kill(SIGKILL);
        int64_t before = count();
        // The groups are swapped after kills 1 and 3 and back in place after kill 2, so collector
        // one serves a, b, a, b.
        bool swapped = k % 2 == 1;
        one = site.collector(swapped ? c1b : c1a, url, "one" + std::to_string(k) + ".log");
        two = site.collector(swapped ? c2a : c2b, url, "two" + std::to_string(k) + ".log");
        double back = time_back(count, before, 30000);
        std::printf("kill %d: %lld of %lld records stored; back %.2f s after the restart\n", k,
                    static_cast<long long>(before), static_cast<long long>(total), back);
    }
    EXPECT_TRUE(wait_until([&] { return count() == total; }, 120000))
        << count() << " of " << total << "\none:\n" << tail(one->output()) << "\ntwo:\n" << tail(two->output());
    one->kill(SIGTERM);
    two->kill(SIGTERM);
    EXPECT_EQ(one->wait(15000), 0) << one->output();
    EXPECT_EQ(two->wait(15000), 0) << two->output();
    auto store = open_store(url);
    expect_exactly_once(site, *store);
}

}  // namespace
}  // namespace nuv::collect::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Line buffering shows the progress lines as they are printed, even when the output goes to a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<nuv::collect::test::PgServer> pg;
    if (nuv::collect::test::PgServer::available()) {
        pg = std::make_unique<nuv::collect::test::PgServer>();
        std::string err = pg->start();
        // A server that is available but does not start fails the run, so that it cannot pass for
        // a skipped test.
        if (!err.empty()) {
            std::fprintf(stderr, "PostgreSQL did not start: %s\n", err.c_str());
            return 1;
        }
        nuv::collect::test::g_pg = pg.get();
    }
    int r = RUN_ALL_TESTS();
    // Cleared before pg is destroyed at the end of main, so the pointer never outlives the server.
    nuv::collect::test::g_pg = nullptr;
    return r;
}
