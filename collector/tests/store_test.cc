// Both backends against the same cases: SQLite in a temporary folder and a
// real PostgreSQL server started for this program.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>

#include "pg_server.h"
#include "store.h"

namespace nuv::collect {
namespace {

namespace fs = std::filesystem;

test::PgServer *g_pg = nullptr;  // owned by main, started before any test

fs::path temp_dir() {
    std::string templ = (fs::temp_directory_path() / "nuv-store-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    return templ;
}

RecordIn rec(uint32_t dev, std::string raw, int64_t at = 1000) {
    RecordIn r;
    r.dev_id = dev;
    r.raw = std::move(raw);
    r.received_at_ms = at;
    return r;
}

class StoreTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        dir_ = temp_dir();
        url_ = GetParam() == std::string("sqlite") ? "sqlite:" + (dir_ / "t.db").string() : pg_url();
        if (url_.empty()) GTEST_SKIP() << "no PostgreSQL server";
        store_ = open_store(url_);
    }
    void TearDown() override {
        store_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string pg_url() {
        if (!g_pg) return "";
        static int n = 0;
        return g_pg->create_db("store_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    }
    fs::path dir_;
    std::string url_;
    std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, MigratesOnceAndReopens) {
    EXPECT_EQ(store_->schema_version(), kSchemaVersion);
    std::vector<RecordIn> in{rec(7, "a")};
    store_->insert_records(in);
    store_.reset();
    store_ = open_store(url_);
    EXPECT_EQ(store_->schema_version(), kSchemaVersion);
    EXPECT_EQ(store_->count_records(std::nullopt), 1);
}

TEST_P(StoreTest, RepeatedRecordIsANoOpAndNumbersRunPerTerminal) {
    std::vector<RecordIn> first{rec(1, "1,2024-03-01 08:00:00,in"), rec(2, "x"), rec(1, "2,2024-03-01 08:01:00,out")};
    InsertResult r = store_->insert_records(first);
    EXPECT_EQ(r.stored, 3);
    EXPECT_EQ(r.repeated, 0);
    // The same lines again (a terminal repeating after a crash), beside one new one.
    std::vector<RecordIn> again{rec(1, "2,2024-03-01 08:01:00,out"), rec(2, "x"), rec(1, "3,2024-03-01 08:02:00,in")};
    r = store_->insert_records(again);
    EXPECT_EQ(r.stored, 1);
    EXPECT_EQ(r.repeated, 2);
    EXPECT_EQ(store_->count_records(std::nullopt), 4);
    EXPECT_EQ(store_->count_records(1u), 3);
    RecordQuery q;
    q.dev_id = 1;
    auto rows = store_->records(q);
    ASSERT_EQ(rows.size(), 3u);
    // Numbered in the order stored; a repeat in the same transaction may leave a gap.
    EXPECT_EQ(rows[0].record_no, 1);
    EXPECT_EQ(rows[1].record_no, 2);
    EXPECT_GT(rows[2].record_no, 2);
    EXPECT_EQ(rows[2].raw, "3,2024-03-01 08:02:00,in");
}

TEST_P(StoreTest, RawBytesAndFieldsComeBackUnchanged) {
    std::string bytes = std::string("12,\xff\xfe\x80 caf\xc3\xa9,in\x01", 17);
    RecordIn a = rec(3, bytes, 1712345678901);
    RecordIn b = rec(3, "42,2024-02-29 23:59:59,out");
    b.user_id = "42";
    b.punched_at = "2024-02-29 23:59:59";
    b.state = "out";
    std::vector<RecordIn> in{a, b};
    store_->insert_records(in);
    auto rows = store_->records({});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].raw, bytes);
    EXPECT_FALSE(rows[0].user_id);
    EXPECT_EQ(rows[0].received_at_ms, 1712345678901);
    EXPECT_EQ(rows[1].user_id.value_or(""), "42");
    EXPECT_EQ(rows[1].punched_at.value_or(""), "2024-02-29 23:59:59");
    EXPECT_EQ(rows[1].state.value_or(""), "out");
}

TEST_P(StoreTest, QueryFiltersAndCursor) {
    std::vector<RecordIn> in;
    for (int i = 0; i < 10; ++i) {
        RecordIn r = rec(i % 2 ? 11 : 10, "line " + std::to_string(i));
        r.user_id = i < 5 ? "ada" : "alan";
        r.punched_at = "2024-03-0" + std::to_string(1 + i % 9) + " 08:00:00";
        r.state = "in";
        in.push_back(r);
    }
    store_->insert_records(in);
    RecordQuery q;
    q.limit = 4;
    std::vector<std::string> seen;
    for (;;) {
        auto page = store_->records(q);
        if (page.empty()) break;
        EXPECT_LE(page.size(), 4u);
        for (auto &r : page) seen.push_back(r.raw);
        q.after_id = page.back().id;
    }
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen.front(), "line 0");
    EXPECT_EQ(seen.back(), "line 9");

    RecordQuery f;
    f.dev_id = 10;
    f.user_id = "ada";
    EXPECT_EQ(store_->records(f).size(), 3u);  // lines 0, 2, 4
    RecordQuery t;
    t.punched_from = "2024-03-03 00:00:00";
    t.punched_to = "2024-03-05 00:00:00";
    EXPECT_EQ(store_->records(t).size(), 2u);  // lines 2 and 3
}

TEST_P(StoreTest, TerminalsKeepWhatAnUpdateLeavesEmpty) {
    TerminalRow t;
    t.dev_id = 1001;
    t.serial = "SN1";
    t.firmware = "fw 1";
    t.address = "10.0.0.5";
    t.name = "Front door";
    t.time_zone = "+01:00";
    t.online = true;
    t.last_seen_ms = 5000;
    store_->upsert_terminal(t);
    TerminalRow u;
    u.dev_id = 1001;
    u.firmware = "fw 2";
    u.online = true;
    u.last_seen_ms = 6000;
    store_->upsert_terminal(u);
    std::vector<TerminalStatus> st{{1001, false, 0}, {4040, true, 9000}};
    store_->set_status(st);
    auto rows = store_->terminals();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serial, "SN1");
    EXPECT_EQ(rows[0].firmware, "fw 2");
    EXPECT_EQ(rows[0].name, "Front door");
    EXPECT_EQ(rows[0].time_zone, "+01:00");
    EXPECT_FALSE(rows[0].online);
    EXPECT_EQ(rows[0].last_seen_ms, 6000);
}

TEST_P(StoreTest, Frames) {
    for (int i = 0; i < 3; ++i) {
        FrameRow f;
        f.dev_id = i == 2 ? 2 : 1;
        f.name = "photo:a/b/" + std::to_string(i) + ".jpg";
        f.path = "/x/" + std::to_string(i) + ".jpg";
        f.bytes = 100 + i;
        f.received_at_ms = 42;
        store_->insert_frame(f);
    }
    auto one = store_->frames(1u, 0, 10);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1].bytes, 101);
    EXPECT_EQ(one[1].received_at_ms, 42);
    EXPECT_EQ(store_->frames(std::nullopt, one[0].id, 10).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &p) { return std::string(p.param); });

TEST(StoreOpen, ClearErrors) {
    fs::path dir = temp_dir();
    struct Case {
        std::string url;
        std::string says;
    } cases[] = {
        {"sqlite:" + (dir / "missing" / "x.db").string(), "cannot open the SQLite database"},
        {"sqlite:" + dir.string(), "SQLite"},  // a folder, not a file
        {"mysql://u:secret@h/db", "unknown kind of database"},
        {"postgresql://u:secret@127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/db",
         "cannot connect to PostgreSQL"},
    };
    for (const Case &c : cases) {
        try {
            open_store(c.url);
            ADD_FAILURE() << c.url << " opened";
        } catch (const StoreError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.url << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "password shown: " << e.what();
        }
    }
    fs::remove_all(dir);
}

TEST(StoreOpen, TwoOpeningANewFileAtOnceBothSucceed) {
    fs::path dir = temp_dir();
    for (int round = 0; round < 10; ++round) {
        std::string url = "sqlite:" + (dir / ("race" + std::to_string(round) + ".db")).string();
        std::atomic<int> failures{0};
        std::vector<std::thread> openers;
        for (int i = 0; i < 3; ++i)
            openers.emplace_back([&] {
                try {
                    EXPECT_EQ(open_store(url)->schema_version(), kSchemaVersion);
                } catch (const StoreError &e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            });
        for (auto &t : openers) t.join();
        ASSERT_EQ(failures.load(), 0);
    }
    fs::remove_all(dir);
}

TEST(StoreOpen, PostgresGoneAndBack) {
    if (!g_pg) GTEST_SKIP() << "no PostgreSQL server";
    auto store = open_store(g_pg->create_db("gone_" + std::to_string(::getpid())));
    std::vector<RecordIn> a{rec(1, "before")}, b{rec(1, "during")};
    store->insert_records(a);
    ASSERT_TRUE(g_pg->down());
    EXPECT_THROW(store->insert_records(b), StoreError);
    ASSERT_TRUE(g_pg->up());
    // The next call opens a new connection; the failed transaction left nothing.
    EXPECT_EQ(store->count_records(std::nullopt), 1);
    EXPECT_EQ(store->insert_records(b).stored, 1);
}

}  // namespace
}  // namespace nuv::collect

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
        nuv::collect::g_pg = pg.get();
    }
    int r = RUN_ALL_TESTS();
    nuv::collect::g_pg = nullptr;
    return r;
}
