// Whole sites: tessel-sim terminals under loss and duplication, the real
// tessel-collect program, SQLite files and a PostgreSQL server started here.
// Every case ends by comparing the stored records with what the terminals
// pushed: each exactly once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "collector.h"
#include "pg_server.h"
#include "site.h"

namespace nuv::collect::test {
namespace {

PgServer *g_pg = nullptr;  // owned by main

void expect_exactly_once(Site &site, Store &store) {
    auto want = site.expected();
    auto got = stored(store);
    EXPECT_EQ(got.size(), want.size());
    size_t missing = 0, doubled = 0;
    for (auto it = want.begin(); it != want.end(); it = want.upper_bound(it->first))
        if (got.count(it->first) < want.count(it->first)) ++missing;
    for (auto it = got.begin(); it != got.end(); it = got.upper_bound(it->first))
        if (got.count(it->first) > 1 || !want.contains(it->first)) ++doubled;
    EXPECT_EQ(missing, 0u) << "records lost";
    EXPECT_EQ(doubled, 0u) << "records doubled or unknown";
}

// Each terminal's record_no rises in the order its records were stored, also
// when the collector stores them over more than one connection.
void expect_numbered_in_order(Store &store) {
    std::map<uint32_t, int64_t> last;
    size_t out_of_order = 0;
    RecordQuery q;
    q.limit = 500;
    for (auto page = store.records(q); !page.empty(); page = store.records(q)) {
        for (const StoredRecord &r : page) {
            if (r.record_no <= last[r.dev_id]) ++out_of_order;
            last[r.dev_id] = r.record_no;
        }
        q.after_id = page.back().id;
    }
    EXPECT_EQ(out_of_order, 0u) << "record_no not rising per terminal";
}

TEST(Site, CollectsEveryRecordOnceWithFramesAndStatus) {
    Site site;
    fs::path frame = site.dir / "visitor.jpg";
    {
        std::ofstream f(frame, std::ios::binary);
        for (int i = 0; i < 5000; ++i) f.put(static_cast<char>(i * 7));
    }
    Group &g = site.add_group(4, 60, "loss=0.1,dup=0.05", 2001, frame.string());
    uint16_t port = Site::free_port();
    std::string db = "sqlite:" + (site.dir / "c.db").string();
    auto c = site.collector(site.write_config("c.toml", port, {&g}), db, "c.log");
    auto store = open_store(db);
    EXPECT_TRUE(wait_until([&] { return store->count_records(std::nullopt) == 240 &&
                                        store->frames(std::nullopt, 0, 10).size() == 4 &&
                                        store->terminals().size() == 4; }, 30000))
        << c->output();
    c->kill(SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return c->output().find("counters: lines=") != std::string::npos; }, 3000));
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(10000), 0) << c->output();
    expect_exactly_once(site, *store);

    auto terminals = store->terminals();
    ASSERT_EQ(terminals.size(), 4u);
    for (const TerminalRow &t : terminals) {
        EXPECT_TRUE(t.online) << t.dev_id;
        EXPECT_EQ(t.serial, "SIM" + std::to_string(t.dev_id));
        EXPECT_GT(t.last_seen_ms, 0);
    }
    for (const FrameRow &f : store->frames(std::nullopt, 0, 10)) {
        EXPECT_EQ(f.bytes, 5000);
        EXPECT_TRUE(fs::exists(f.path)) << f.path;
        EXPECT_EQ(fs::path(f.path).parent_path().parent_path().filename().string(), std::to_string(f.dev_id));
        EXPECT_EQ(fs::path(f.path).filename().string().find(".part"), std::string::npos);
    }
    RecordQuery q;
    q.limit = 1;
    auto one = store->records(q);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].user_id && one[0].punched_at && one[0].state) << one[0].raw;
}

TEST(Site, UnwritableDatabaseAcknowledgesNothing) {
    Site site;
    Group &g = site.add_group(3, 30, "", 2101);
    uint16_t port = Site::free_port();
    std::string config = site.write_config("c.toml", port, {&g});
    fs::create_directories(site.dir / "a-folder.db");  // not a file SQLite can write
    auto bad = site.collector(config, "sqlite:" + (site.dir / "a-folder.db").string(), "bad.log");
    EXPECT_TRUE(wait_until([&] { return bad->output().find("records stay on their terminals") != std::string::npos; },
                           10000))
        << bad->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // terminals linked, records offered
    bad->kill(SIGTERM);
    bad->wait(10000);
    EXPECT_NE(bad->output().find("cannot open the SQLite database"), std::string::npos) << bad->output();
    // Nothing was acknowledged: a collector with a good database gets every record.
    std::string db = "sqlite:" + (site.dir / "good.db").string();
    auto good = site.collector(config, db, "good.log");
    auto store = open_store(db);
    EXPECT_TRUE(wait_until([&] { return store->count_records(std::nullopt) == 90; }, 30000)) << good->output();
    good->kill(SIGTERM);
    EXPECT_EQ(good->wait(10000), 0);
    expect_exactly_once(site, *store);
}

TEST(Site, FullDiskStopsAcknowledgingUntilThereIsRoom) {
    // This test program moves into a mount namespace of its own, where a
    // small tmpfs holds the database; the collector it starts shares it.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs root and mount namespaces for a small tmpfs";
    Site site;
    Group &g = site.add_group(8, 400, "", 2201);
    uint16_t port = Site::free_port();
    std::string config = site.write_config("c.toml", port, {&g});
    fs::path mnt = site.dir / "small";
    fs::create_directories(mnt);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=160k"), 0) << std::strerror(errno);
    std::string db = "sqlite:" + (mnt / "c.db").string();
    auto c = site.collector(config, db, "c.log");
    EXPECT_TRUE(wait_until([&] { return c->output().find("database or disk is full") != std::string::npos; }, 30000))
        << c->output();
    int64_t at_full = count_or_zero(db);
    EXPECT_LT(at_full, 3200);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    EXPECT_TRUE(wait_until([&] { return count_or_zero(db) == 3200; }, 60000)) << c->output();
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(10000), 0) << c->output();
    {
        auto store = open_store(db);
        expect_exactly_once(site, *store);
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST(Site, PostgresDownAtStartAndGoneMidRun) {
    if (!g_pg) GTEST_SKIP() << "no PostgreSQL";
    Site site;
    // Every terminal pushes a frame as soon as it links, while the database is still down.
    fs::path frame = site.dir / "badge.jpg";
    {
        std::ofstream f(frame, std::ios::binary);
        for (int i = 0; i < 2000; ++i) f.put(static_cast<char>(i * 11));
    }
    Group &g = site.add_group(6, 300, "loss=0.05", 2301, frame.string());
    uint16_t port = Site::free_port();
    std::string url = g_pg->create_db("site_" + std::to_string(::getpid()));
    ASSERT_TRUE(g_pg->down());
    auto c = site.collector(site.write_config("c.toml", port, {&g}), url, "c.log");
    EXPECT_TRUE(wait_until([&] { return c->output().find("cannot connect to PostgreSQL") != std::string::npos; }, 10000))
        << c->output();
    ASSERT_TRUE(g_pg->up());
    EXPECT_TRUE(wait_until([&] { return count_or_zero(url) > 100; }, 30000)) << c->output();
    ASSERT_TRUE(g_pg->down());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(g_pg->up());
    EXPECT_TRUE(wait_until([&] { return count_or_zero(url) == 1800; }, 60000)) << c->output();
    EXPECT_TRUE(wait_until([&] {
        try {
            return open_store(url)->frames(std::nullopt, 0, 100).size() >= 6;
        } catch (const StoreError &) {
            return false;
        }
    }, 20000)) << c->output();
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(10000), 0);
    EXPECT_NE(c->output().find("nothing acknowledged"), std::string::npos) << c->output();
    auto store = open_store(url);
    expect_exactly_once(site, *store);
    expect_numbered_in_order(*store);
    // Each frame has its row once, whenever it came, and its file is there.
    auto frames = store->frames(std::nullopt, 0, 100);
    std::set<uint32_t> devs;
    for (const FrameRow &f : frames) {
        devs.insert(f.dev_id);
        EXPECT_EQ(f.bytes, 2000) << f.path;
        EXPECT_TRUE(fs::exists(f.path)) << f.path;
    }
    EXPECT_EQ(frames.size(), 6u) << c->output();
    EXPECT_EQ(devs.size(), 6u);
}

TEST(Site, BadSettingsNameTheSetting) {
    Site site;
    std::ofstream(site.dir / "bad.toml") << "port = 99999\n";
    std::ofstream(site.dir / "zone.toml") << "key_file = \"" << (site.dir / "site.key").string()
                                          << "\"\n[[terminal]]\ndev_id = 5\ntime_zone = \"Mars\"\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--config", (site.dir / "bad.toml").string()}, 2, "port wants a whole number 1..65535"},
        {{"--config", (site.dir / "missing.toml").string()}, 2, "missing.toml"},
        {{"--config", (site.dir / "zone.toml").string(), "--check-config"}, 2, "time_zone"},
        {{"--key", "00FF"}, 109, "--key"},  // keys are never taken on the command line
        {{"--key-file", (site.dir / "site.key").string(), "--connect", "10.0.0.1:0"}, 2, "--connect"},
        {{"--key-file", (site.dir / "site.key").string(), "--log-level", "loud"}, 2, "--log-level"},
        {{"--key-file", (site.dir / "site.key").string(), "--db", "mysql://x/y", "--check-config"}, 1,
         "unknown kind of database"},
        {{"--key-file", (site.dir / "site.key").string(), "--db", "sqlite:" + (site.dir / "ok.db").string(),
          "--check-config"},
         0, "settings OK"},
    };
    for (const Case &c : cases) {
        Process p;
        std::vector<std::string> argv{NUV_COLLECT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        p.start(argv, (site.dir / "out.log").string());
        int status = p.wait(10000);
        std::string out = p.output();
        fs::remove(site.dir / "out.log");
        EXPECT_EQ(status, c.status) << c.args.front() << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args.front() << ": " << out;
    }
}

TEST(Site, ClocksAreSetOnLinkInTheTerminalsTimeZone) {
    // The terminals keep UTC+05:00; their clocks start on the host's UTC time,
    // so each is five hours off and is set when it links.
    Site site;
    Group &g = site.add_group(3, 5, "", 2401);
    uint16_t port = Site::free_port();
    std::string db = "sqlite:" + (site.dir / "c.db").string();
    auto c = site.collector(site.write_config("c.toml", port, {&g}, "time_zone = \"+05:00\""), db, "c.log");
    // Not before the program runs: between fork and exec SIGUSR1 would still end the child.
    ASSERT_TRUE(wait_until([&] { return c->output().find("link server on") != std::string::npos; }, 10000));
    EXPECT_TRUE(wait_until([&] {
        c->kill(SIGUSR1);
        return c->output().find("clock_sets=3") != std::string::npos;
    }, 20000)) << c->output();
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(10000), 0);
    g.sim->kill(SIGTERM);
    g.sim->wait(10000);
    // The simulator's summary shows each clock now: five hours ahead of UTC, within a minute.
    std::string out = g.sim->output();
    int64_t want = unix_ms() / 1000 + 5 * 3600;
    int checked = 0;
    for (size_t at = out.find("clock=\""); at != std::string::npos; at = out.find("clock=\"", at + 1)) {
        auto t = parse_civil(out.substr(at + 7, 19));
        ASSERT_TRUE(t) << out;
        EXPECT_LT(std::llabs(*t - want), 60) << out.substr(at, 30);
        ++checked;
    }
    EXPECT_EQ(checked, 3) << out;
}

TEST(Site, MultiLineAndNonUtf8RecordsKeepEveryLineAndByte) {
    Site site;
    // One record of three lines, one with bytes that are not UTF-8, one of free text.
    std::ofstream(site.dir / "recs.txt", std::ios::binary)
        << "1,2024-03-01 08:00:00,in\\n2,2024-03-01 08:00:01,in\\n3,2024-03-01 08:00:02,out\n"
        << "7,2024-03-01 09:00:00,\xff\xfeodd\n"
        << "door forced open\n";
    uint32_t ip = site.free_addresses(1);
    Process sim;
    sim.start({NUV_SIM_BIN, "--address", ipv4(ip), "--dev-id", "2501", "--key-file", (site.dir / "site.key").string(),
               "--dir", (site.dir / "sim").string(), "--records", (site.dir / "recs.txt").string()},
              (site.dir / "sim.log").string());
    Group g;
    g.first_ip = ip;
    g.count = 1;
    uint16_t port = Site::free_port();
    std::string db = "sqlite:" + (site.dir / "c.db").string();
    auto c = site.collector(site.write_config("c.toml", port, {&g}), db, "c.log");
    auto store = open_store(db);
    EXPECT_TRUE(wait_until([&] { return store->count_records(std::nullopt) == 5; }, 20000)) << c->output();
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(10000), 0);
    auto rows = store->records({});
    ASSERT_EQ(rows.size(), 5u);
    const char *users[] = {"1", "2", "3"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)].user_id.value_or(""), users[i]);
    EXPECT_EQ(rows[3].raw, "7,2024-03-01 09:00:00,\xff\xfeodd");
    EXPECT_FALSE(rows[3].user_id);
    EXPECT_EQ(rows[4].raw, "door forced open");
    EXPECT_FALSE(rows[4].punched_at);
}

TEST(Site, DemoRuns) {
    Process p;
    Site site;
    p.start({NUV_COLLECT_BIN, "--demo"}, (site.dir / "demo.log").string());
    EXPECT_EQ(p.wait(90000), 0) << p.output();
    EXPECT_NE(p.output().find("100 of 100 records stored"), std::string::npos) << p.output();
}

}  // namespace
}  // namespace nuv::collect::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<nuv::collect::test::PgServer> pg;
    if (nuv::collect::test::PgServer::available()) {
        pg = std::make_unique<nuv::collect::test::PgServer>();
        std::string err = pg->start();
        if (!err.empty()) {
            std::fprintf(stderr, "PostgreSQL did not start: %s\n", err.c_str());
            return 1;
        }
        nuv::collect::test::g_pg = pg.get();
    }
    int r = RUN_ALL_TESTS();
    nuv::collect::test::g_pg = nullptr;
    return r;
}
