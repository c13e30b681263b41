// tessel-collect itself with its HTTP side on: tessel-sim terminals, a SQLite
// file, the API read and used over real HTTP while the collector runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "site.h"

namespace nuv::collect::test {
namespace {

using nlohmann::json;

// The port the collector logged, or 0.
uint16_t logged_port(const std::string &output) {
    std::smatch m;
    static const std::regex re("HTTP API and dashboard on http://127\\.0\\.0\\.1:([0-9]+)/");
    if (!std::regex_search(output, m, re)) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
}

std::string write_token(const fs::path &p, mode_t mode) {
    const std::string token = "collect-test-token-0123456789";
    // The unnamed stream closes at the end of this statement, so the token is on disk before chmod
    // sets the exact mode, whatever the umask. The file ends in a newline but the returned token
    // does not, and the tests send the returned form.
    std::ofstream(p) << token << "\n";
    ::chmod(p.c_str(), mode);
    return token;
}

TEST(HttpCollect, TheCollectorServesItsSiteAndActions) {
    Site site;
    const fs::path frame = site.dir / "visitor.jpg";
    {
        // The inner block closes the file, so all 3000 bytes are written before the terminals are
        // given its path.
        std::ofstream f(frame, std::ios::binary);
        // Byte i is i * 13 modulo 256: byte 1 is 13 and byte 20 is 260 - 256 = 4. The image check
        // further down relies on byte 1.
        for (int i = 0; i < 3000; ++i) f.put(static_cast<char>(i * 13));
    }
    Group &g = site.add_group(2, 30, "", 3001, frame.string());
    const std::string token = write_token(site.dir / "http.token", 0600);
    const std::string db = "sqlite:" + (site.dir / "c.db").string();
    // Port 0 lets the system choose a free port, so the test must read the real one from the log.
    auto c = site.collector(site.write_config("c.toml", Site::free_port(), {&g}), db, "c.log",
                            {"--http", "127.0.0.1:0", "--http-token-file", (site.dir / "http.token").string()});
    uint16_t port = 0;
    ASSERT_TRUE(wait_until([&] { return (port = logged_port(c->output())) != 0; }, 10000)) << c->output();
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(15, 0);
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    auto get = [&](const std::string &path) {
        auto r = http.Get(path.c_str(), auth);
        // Any failure gives a null json instead of an exception. Indexing that null by key yields
        // another null of size 0, so the polls below just try again.
        return r && r->status == 200 ? json::parse(r->body) : json();
    };

    json terminals;
    ASSERT_TRUE(wait_until(
        [&] {
            terminals = get("/api/v1/terminals")["terminals"];
            if (terminals.size() != 2) return false;
            for (const auto &t : terminals)
                if (t["online"] != true || t["records"] != 30) return false;
            return true;
        },
        30000))
        << terminals.dump() << c->output();
    EXPECT_EQ(terminals[0]["serial"], "SIM3001");
    EXPECT_FALSE(terminals[0]["firmware"].get<std::string>().empty());
    EXPECT_TRUE(terminals[0]["clock_drift_s"].is_number()) << terminals.dump();

    // Every record once, page by page.
    std::set<std::string> raws;
    std::string after = "0";
    // 60 records at 25 a page take three pages: 25, 25 and 10. The limit of 20 ends the loop even
    // if the cursor never becomes null.
    for (int pages = 0; pages < 20; ++pages) {
        json page = get("/api/v1/records?limit=25&after=" + after);
        ASSERT_TRUE(page.is_object());
        for (const auto &r : page["records"]) raws.insert(r["raw"].get<std::string>());
        if (page["next"].is_null()) break;
        // The cursor has to be a JSON string, as the conversion throws on a number.
        after = page["next"];
    }
    EXPECT_EQ(raws.size(), 60u);
    for (const auto &[raw, dev] : site.expected()) EXPECT_TRUE(raws.count(raw)) << raw << " of " << dev;
    auto csv = http.Get("/api/v1/records?format=csv&dev_id=3002", auth);
    ASSERT_TRUE(csv);
    // One header line and the 30 records of terminal 3002 make 31 line ends.
    EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 31);

    // The frames the collector recorded (it logs each, also one whose row
    // had to wait for the database).
    const auto recorded = [&] {
        // A copy, so that the whole count runs over one state of the log while the collector goes
        // on writing.
        const std::string out = c->output();
        size_t n = 0;
        // Stepping one past the start of a match keeps find from returning the same one forever.
        for (size_t at = 0; (at = out.find("_visitor.jpg (3000 bytes)", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    json frames;
    ASSERT_TRUE(wait_until([&] { return recorded() == 2; }, 20000)) << c->output();
    // The log can be ahead of the database, so the list is polled until it catches up. The count
    // is taken anew on each try.
    ASSERT_TRUE(wait_until([&] { return (frames = get("/api/v1/frames")["frames"]).size() == recorded(); }, 20000))
        << frames.dump() << c->output();
    auto image = http.Get(frames[0]["url"].get<std::string>().c_str(), auth);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->status, 200) << frames.dump();
    EXPECT_EQ(image->body.size(), 3000u);
    EXPECT_EQ(static_cast<unsigned char>(image->body[1]), 13u);

    auto lock = http.Post("/api/v1/terminals/3001/lock", auth, R"({"locked":true})", "application/json");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->status, 200) << lock->body;
    // Polled, as the new state may show up in the API later than the reply to the lock request.
    EXPECT_TRUE(wait_until([&] { return get("/api/v1/terminals/3001")["lock_state"] == 1; }, 5000));
    auto cmd = http.Post("/api/v1/terminals/3002/command", auth, R"({"command":"echo from the site"})",
                         "application/json");
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd->status, 200) << cmd->body;
    EXPECT_EQ(json::parse(cmd->body)["answer"], "from the site");

    auto metrics = http.Get("/metrics", auth);
    ASSERT_TRUE(metrics);
    // The line end in the search text pins the whole value: without it, 600 would match as well.
    EXPECT_NE(metrics->body.find("tessel_records_stored_total 60\n"), std::string::npos) << metrics->body;
    EXPECT_NE(metrics->body.find("tessel_records_acknowledged_total 60\n"), std::string::npos);
    EXPECT_NE(metrics->body.find("tessel_terminals{state=\"online\"} 2\n"), std::string::npos);
    // With two frames logged this expects 3000 * 2 = 6000 bytes.
    EXPECT_NE(metrics->body.find("tessel_transfer_bytes_total{direction=\"frames\"} " +
                                 std::to_string(3000 * recorded()) + "\n"),
              std::string::npos)
        << metrics->body;

    // SIGTERM must lead to an orderly stop with exit status 0; a process killed by the signal
    // would not report that.
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(10000), 0) << c->output();
}

TEST(HttpCollect, HttpSettingsFromTheFile) {
    Site site;
    const std::string token = write_token(site.dir / "http.token", 0600);
    // The same listen address and token file as the flags give, here from an [http] table. With no
    // groups configured, the terminals request must still answer 200.
    const std::string config = site.write_config(
        "c.toml", Site::free_port(), {},
        "[http]\nlisten = \"127.0.0.1:0\"\ntoken_file = \"" + (site.dir / "http.token").string() + "\"\n");
    auto c = site.collector(config, "sqlite:" + (site.dir / "c.db").string(), "c.log");
    uint16_t port = 0;
    ASSERT_TRUE(wait_until([&] { return (port = logged_port(c->output())) != 0; }, 10000)) << c->output();
    httplib::Client http("127.0.0.1", port);
    auto r = http.Get("/api/v1/terminals", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    c->kill(SIGTERM);
    EXPECT_EQ(c->wait(10000), 0) << c->output();

    // An unknown key has to stop the collector at startup, with the key named in its output,
    // instead of being ignored.
    const std::string bad = site.write_config("bad.toml", Site::free_port(), {}, "[http]\nport = 80\n");
    auto b = site.collector(bad, "sqlite:" + (site.dir / "c.db").string(), "bad.log");
    EXPECT_NE(b->wait(10000), 0);
    EXPECT_NE(b->output().find("unknown http setting 'port'"), std::string::npos) << b->output();
}

TEST(HttpCollect, BadHttpSettingsNameTheSetting) {
    Site site;
    const std::string config = site.write_config("c.toml", Site::free_port(), {});
    // Mode 0644 lets group and others read the token, which the second case expects to be refused.
    write_token(site.dir / "open.token", 0644);
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        // A part of the expected output, enough to show that the error names the setting or the
        // reason.
        const char *message;
    } cases[] = {
        {"no token file", {"--http", "127.0.0.1:0"}, "--http-token-file"},
        {"readable token file", {"--http", "127.0.0.1:0", "--http-token-file", (site.dir / "open.token").string()},
         "readable by other users"},
        {"missing token file", {"--http-token-file", (site.dir / "none").string()}, "cannot be read"},
        {"bad address", {"--http", "localhost:80"}, "--http"},
        {"cert without key", {"--http", "127.0.0.1:0", "--http-cert", "x.pem"}, "--http-key"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto c = site.collector(config, "sqlite:" + (site.dir / "c.db").string(), std::string(k.name) + ".log",
                                k.flags);
        // No signal is sent here: the collector has to give up by itself on each of these
        // settings.
        const int status = c->wait(10000);
        EXPECT_NE(status, 0);
        EXPECT_NE(c->output().find(k.message), std::string::npos) << c->output();
    }
}

}  // namespace
}  // namespace nuv::collect::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
