// The HTTP API over real HTTP against a site of virtual terminals: access,
// the terminals, records and frames views, every action checked on the
// terminal's side, metrics, and the bad-input table (each case refused with
// its status and nothing changed on the terminal).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_test_site.h"

namespace nuv::collect::http {
namespace {

using nlohmann::json;
using test::eventually;
namespace fs = std::filesystem;

// The one site of this process: the library is initialised once.
TestSite *g_site = nullptr;

// Starts one site before the first test and takes it down after the last, so the tests share its
// terminals, records and jobs. Whatever a test leaves behind is visible to the next, which is why
// the tests take "before" values and compare against those instead of assuming an untouched site.
class SiteEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        site_ = std::make_unique<TestSite>();
        TestSite::Options o;
        // Small limits let the bad-input table pass them cheaply: its 5000-character command
        // exceeds 4096 bytes, and its 300 KiB photo exceeds 256 KiB.
        o.api.max_json_bytes = 4096;
        o.api.max_upload_bytes = 256 * 1024;
        // The cases below try many wrong tokens; HttpRateLimit tests the limit.
        o.rates.failure_burst = 1000;
        std::string error;
        // A failed ASSERT returns from SetUp at once, so g_site stays null unless the site really
        // runs; the tests check the pointer before using it.
        ASSERT_TRUE(site_->start(o, error)) << error;
        g_site = site_.get();
    }
    void TearDown() override {
        // The pointer is cleared before the site it refers to is destroyed.
        g_site = nullptr;
        site_.reset();
    }

  private:
    std::unique_ptr<TestSite> site_;
};

// Registered during static initialisation, so it is in place before the tests run without this
// file having a main(). GoogleTest takes ownership of the object and deletes it.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new SiteEnvironment);

// Gives each test a client of its own on the shared site. The helpers send the right token; tests
// about access call client_ directly and choose their own headers.
class HttpApi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_site, nullptr);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", g_site->server->port());
        client_->set_read_timeout(20, 0);
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + g_site->token}}; }
    // The result is empty when the request itself failed, so callers test it before reading a
    // status or body.
    httplib::Result get(const std::string &path) { return client_->Get(path.c_str(), auth()); }
    httplib::Result post_json(const std::string &path, const std::string &body) {
        return client_->Post(path.c_str(), auth(), body, "application/json");
    }
    httplib::Result post_bytes(const std::string &path, const std::string &body) {
        return client_->Post(path.c_str(), auth(), body, "application/octet-stream");
    }
    // Needs a result that holds a response, and throws when the body is not JSON.
    static json body(const httplib::Result &r) { return json::parse(r->body); }
    std::string dev(size_t i = 0) const { return std::to_string(g_site->dev_id(i)); }
    // Reads the simulated terminal itself, not the API, so a check shows what really arrived
    // there.
    int lock_state(size_t i = 0) { return g_site->terminal(i).behaviour().summary().lock_state; }

    // Follows a job until it ends; its last view.
    json wait_job(int64_t id) {
        // Polls for up to 20 s and treats a failed request as "not finished yet". Any state other
        // than "running" ends the wait, including a failure, so callers must check for "done".
        // After a time-out the last view is returned and that check fails; if no request
        // succeeded, the view is null.
        json j;
        eventually(
            [&] {
                auto r = get("/api/v1/jobs/" + std::to_string(id));
                if (!r || r->status != 200) return false;
                j = body(r);
                return j["state"] != "running";
            },
            20000);
        return j;
    }

    std::unique_ptr<httplib::Client> client_;
};

TEST_F(HttpApi, OnlyHealthzAnswersWithoutTheToken) {
    auto h = client_->Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    // Includes a path that does not exist: it has to answer 401 like the others, so that a caller
    // without the token cannot find out which paths are real.
    const char *paths[] = {"/", "/app.js", "/style.css", "/api/v1/terminals", "/api/v1/records",
                           "/api/v1/openapi.json", "/metrics", "/api/v1/frames", "/api/v1/jobs", "/nothing"};
    for (const char *p : paths) {
        SCOPED_TRACE(p);
        auto none = client_->Get(p);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->status, 401);
        // "Front door" is the name of the first terminal, so finding it would mean that a refusal
        // carries site data.
        EXPECT_EQ(none->body.find("Front door"), std::string::npos);
        // One character too many here and only the first ten below: a comparison that stops at the
        // shorter of the two strings would accept one of them.
        auto wrong = client_->Get(p, {{"Authorization", "Bearer " + g_site->token + "x"}});
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401);
        auto prefix = client_->Get(p, {{"Authorization", "Bearer " + g_site->token.substr(0, 10)}});
        ASSERT_TRUE(prefix);
        EXPECT_EQ(prefix->status, 401);
    }
    // A POST without the token changes nothing.
    const int before = lock_state();
    // The body is valid and would lock the door, so the missing token is the only reason for a
    // refusal.
    auto r = client_->Post(("/api/v1/terminals/" + dev() + "/lock").c_str(), R"({"locked":true})",
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(lock_state(), before);
    // The token in the URL is no way in.
    auto q = client_->Get(("/api/v1/terminals?token=" + g_site->token).c_str());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 401);
}

TEST_F(HttpApi, ASessionOpensPagesButNeverActions) {
    // The session is obtained with the token in the header; the request body stays empty.
    auto login = client_->Post("/api/v1/session", auth(), "", "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 204);
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // A browser sends back only the name and value, so the attributes are cut off: "a=b; HttpOnly"
    // becomes "a=b".
    const std::string pair = cookie.substr(0, cookie.find(';'));
    auto page = client_->Get("/", {{"Cookie", pair}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("tessel-collect"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    auto js = client_->Get("/app.js", {{"Cookie", pair}});
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    // rfind() with position 0 is a "starts with" test, which leaves room for a charset after the
    // type.
    EXPECT_EQ(js->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
    // An action with only the cookie, as another site's page could make the browser send.
    const int before = lock_state();
    auto act = client_->Post(("/api/v1/terminals/" + dev() + "/lock").c_str(), {{"Cookie", pair}},
                             R"({"locked":true})", "application/json");
    ASSERT_TRUE(act);
    EXPECT_EQ(act->status, 401);
    EXPECT_EQ(lock_state(), before);
    // The cookie has the right name but a value that no login handed out, so its form alone must
    // not open a page.
    auto forged = client_->Get("/", {{"Cookie", std::string(Auth::kCookieName) + "=0123456789abcdef0123456789abcdef"}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 401);
}

TEST_F(HttpApi, TerminalsShowStatusFirmwareAndDrift) {
    auto r = get("/api/v1/terminals");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto list = body(r)["terminals"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["dev_id"], g_site->dev_id(0));
    EXPECT_EQ(list[0]["name"], "Front door");
    EXPECT_EQ(list[0]["online"], true);
    EXPECT_EQ(list[0]["firmware"], "tessel-sim 1.0");
    EXPECT_EQ(list[0]["serial"], "HTTP1001");
    EXPECT_EQ(list[0]["address"], g_site->addresses[0]);
    auto one = get("/api/v1/terminals/" + dev(1));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->status, 200);
    EXPECT_EQ(body(one)["name"], "Gate 1");
    // 4242 is a well-formed id that no terminal of this site has, hence 404; an id that is not a
    // number gets 400 in the bad-input test.
    auto missing = get("/api/v1/terminals/4242");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpApi, LockUnlockClockAndCommandReachTheTerminal) {
    const std::string base = "/api/v1/terminals/" + dev();
    auto lock = post_json(base + "/lock", R"({"locked":true})");
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->status, 200) << lock->body;
    // Checked right after the response without polling, so a 200 has to mean that the terminal has
    // already changed.
    EXPECT_EQ(lock_state(), 1);
    auto unlock = post_json(base + "/lock", R"({"locked":false})");
    ASSERT_TRUE(unlock);
    ASSERT_EQ(unlock->status, 200) << unlock->body;
    EXPECT_EQ(lock_state(), 0);

    auto clock = post_json(base + "/clock", R"({"time":"2031-05-06 07:08:09"})");
    ASSERT_TRUE(clock);
    ASSERT_EQ(clock->status, 200) << clock->body;
    // The clock runs on after it is set, so only the part up to the minute is compared. Set to
    // 07:08:09, it leaves 51 seconds before the minute changes.
    EXPECT_EQ(g_site->terminal(0).behaviour().summary().clock.substr(0, 16), "2031-05-06 07:08");
    // An empty body asks for the current time. Leaving the year 2031 behind is enough to show that
    // the clock was set again.
    auto now = post_json(base + "/clock", "");
    ASSERT_TRUE(now);
    ASSERT_EQ(now->status, 200) << now->body;
    EXPECT_NE(g_site->terminal(0).behaviour().summary().clock.substr(0, 4), "2031");

    const uint64_t commands = g_site->terminal(0).behaviour().summary().commands;
    auto cmd = post_json(base + "/command", R"({"command":"echo hello site"})");
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd->status, 200) << cmd->body;
    EXPECT_EQ(body(cmd)["answer"], "hello site");
    EXPECT_EQ(body(cmd)["answer_int"], 10);
    // Exactly one more: a command sent twice would show here even though the answer looked right.
    EXPECT_EQ(g_site->terminal(0).behaviour().summary().commands, commands + 1);
    // Without an answer the terminal's refusal is the result; with one, its
    // own number and text say so.
    auto refused = post_json(base + "/command", R"({"command":"no-such-command","answer":false})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422) << refused->body;
    auto unknown = post_json(base + "/command", R"({"command":"no-such-command"})");
    ASSERT_TRUE(unknown);
    ASSERT_EQ(unknown->status, 200) << unknown->body;
    EXPECT_EQ(body(unknown)["answer_int"], -1);
    // A command the terminal accepts gives 200 even when no answer is asked for, unlike the
    // refused one above.
    auto beep = post_json(base + "/command", R"({"command":"beep","answer":false})");
    ASSERT_TRUE(beep);
    EXPECT_EQ(beep->status, 200) << beep->body;
}

// Works on the second terminal and checks each upload twice: once through the job the API reports
// and once through the size the terminal says it received.
TEST_F(HttpApi, PhotoFingerAndDocumentUploadsAreStoredByTheTerminal) {
    const std::string base = "/api/v1/terminals/" + dev(1);
    const auto bytes = test::pattern(5000, 7);
    const std::string photo(bytes.begin(), bytes.end());
    auto r = client_->Post((base + "/users/2345/photo").c_str(), auth(), photo, "image/jpeg");
    ASSERT_TRUE(r);
    // 202 only means that the job was accepted, so the terminal may be looked at only after
    // wait_job() has seen the end.
    ASSERT_EQ(r->status, 202) << r->body;
    json job = wait_job(body(r)["job"].get<int64_t>());
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["done"], 5000);
    auto docs = g_site->terminal(1).behaviour().summary().documents;
    // Must hold before back() is used, which is undefined on an empty list.
    ASSERT_FALSE(docs.empty());
    EXPECT_NE(docs.back().device_path.find("2345"), std::string::npos) << docs.back().device_path;
    EXPECT_EQ(docs.back().received_size, 5000u);

    auto finger = post_bytes(base + "/users/2345/fingers/3", std::string(600, 'F'));
    ASSERT_TRUE(finger);
    ASSERT_EQ(finger->status, 202) << finger->body;
    EXPECT_EQ(wait_job(body(finger)["job"].get<int64_t>())["state"], "done");
    // documents is a copy taken at the time of the call, so it has to be fetched again after each
    // upload.
    docs = g_site->terminal(1).behaviour().summary().documents;
    EXPECT_EQ(docs.back().received_size, 600u);

    auto doc = post_bytes(base + "/documents/attendance", "1001,Ann\n1002,Bob\n");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->status, 202) << doc->body;
    EXPECT_EQ(wait_job(body(doc)["job"].get<int64_t>())["state"], "done");
    // Two lines of nine bytes each, the line feeds included, make 18.
    EXPECT_EQ(g_site->terminal(1).behaviour().summary().documents.back().received_size, 18u);

    // Deleting answers 200 directly and hands out no job, so there is nothing to wait for.
    auto del = client_->Post((base + "/users/2345/photo/delete").c_str(), auth(), "", "application/json");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200) << del->body;
    auto del_finger = client_->Post((base + "/users/2345/fingers/3/delete").c_str(), auth(), "", "application/json");
    ASSERT_TRUE(del_finger);
    EXPECT_EQ(del_finger->status, 200) << del_finger->body;
}

TEST_F(HttpApi, FirmwareUpdateReportsProgressUntilPulled) {
    const std::string base = "/api/v1/terminals/" + dev(1);
    const auto bytes = test::pattern(9000, 9);
    // The answer again carries a job. The firmware view read further down must agree with the
    // job's final state.
    auto r = post_bytes(base + "/firmware", std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    json job = wait_job(body(r)["job"].get<int64_t>());
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["done"], 9000);
    auto progress = get(base + "/firmware");
    ASSERT_TRUE(progress);
    ASSERT_EQ(progress->status, 200);
    EXPECT_EQ(body(progress)["state"], "done");
    // Other pulls may be in the list, so one entry has to match in all three respects: it is
    // firmware, it succeeded, and it has the full 9000 bytes.
    bool pulled = false;
    for (const auto &p : g_site->terminal(1).behaviour().summary().pulls)
        pulled = pulled || (p.firmware && p.ok && p.size == 9000);
    EXPECT_TRUE(pulled);
}

TEST_F(HttpApi, RecordsFilterPageAndExport) {
    // Other tests may have stored records already, so the wait below counts from here.
    const size_t before = g_site->records_stored();
    const char *lines[] = {"7001,2026-03-01 08:00:00,in", "7002,2026-03-01 08:05:00,in", "7001,2026-03-01 12:00:00,out",
                           "7003,2026-03-02 08:00:00,in", "=HYPERLINK(\"http://x\")", "free text, \"quoted\""};
    for (const char *l : lines) g_site->terminal(0).behaviour().add_record(sim::make_record(1, l));
    // The record passes from the terminal through the collector to the database in its own time,
    // so the test waits until all six are stored.
    ASSERT_TRUE(eventually([&] { return g_site->records_stored() >= before + 6; }, 10000));

    std::vector<json> all;
    std::string cursor = std::to_string(0);
    // Walks the list two records at a time, passing each page's "next" as the following "after".
    // The cap of ten pages ends the loop even if the cursor never runs out, and it covers at most
    // 20 records of this terminal.
    for (int pages = 0; pages < 10; ++pages) {
        auto r = get("/api/v1/records?dev_id=" + dev() + "&limit=2&after=" + cursor);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        auto b = body(r);
        for (auto &x : b["records"]) all.push_back(x);
        // A null "next" marks the last page, which may be short; that is why the page size is
        // checked only after this line.
        if (b["next"].is_null()) break;
        EXPECT_EQ(b["records"].size(), 2u);
        cursor = b["next"].get<std::string>();
    }
    ASSERT_GE(all.size(), 6u);
    // Strictly rising ids show in one pass that no record came twice and that the order holds
    // across page borders.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]["id"], all[i]["id"]);

    // Asks for the newest two, which still come in rising id order, so the last line added is the
    // second of them.
    auto latest = get("/api/v1/records?latest=2");
    ASSERT_TRUE(latest);
    ASSERT_EQ(latest->status, 200) << latest->body;
    auto lb = body(latest)["records"];
    ASSERT_EQ(lb.size(), 2u);
    EXPECT_EQ(lb[1]["raw"], "free text, \"quoted\"");
    EXPECT_LT(lb[0]["id"].get<int64_t>(), lb[1]["id"].get<int64_t>());
    // Holds because the newest record of the whole site belongs to the terminal paged through
    // above.
    EXPECT_EQ(lb[1]["id"], all.back()["id"]);
    // "latest" may not be combined with a filter, and the request is refused instead of one of the
    // two being ignored.
    EXPECT_EQ(get("/api/v1/records?latest=2&dev_id=" + dev())->status, 400);

    auto user = get("/api/v1/records?user=7001");
    ASSERT_TRUE(user);
    // User 7001 has two lines, in at 08:00 and out at 12:00, and id order puts "out" second.
    auto ub = body(user)["records"];
    ASSERT_EQ(ub.size(), 2u);
    EXPECT_EQ(ub[1]["state"], "out");
    // The start is inclusive and the end exclusive. Of the lines above, 08:05 and 12:00 on the
    // first day fit; 08:00 is too early, 08:00 on the next day is past the end, and the two lines
    // without a time never match.
    auto range = get("/api/v1/records?from=2026-03-01%2008:01:00&to=2026-03-02");
    ASSERT_TRUE(range);
    EXPECT_EQ(body(range)["records"].size(), 2u) << range->body;

    auto csv = get("/api/v1/records?format=csv&dev_id=" + dev());
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
    EXPECT_NE(csv->body.find(",7001,2026-03-01 08:00:00,in,"), std::string::npos) << csv->body;
    // CSV wraps a field that holds a comma or a quote in quotes and doubles the quotes inside it.
    EXPECT_NE(csv->body.find("\"free text, \"\"quoted\"\"\""), std::string::npos) << csv->body;
    // A line shaped like a formula is shown as text, never run by a spreadsheet.
    EXPECT_NE(csv->body.find(",\"'=HYPERLINK(\"\"http://x\"\")\"\r\n"), std::string::npos) << csv->body;
    size_t lines_out = 0;
    for (char c : csv->body) lines_out += c == '\n';
    // One header line plus one line per record. The count works because none of the records
    // contains a line break itself.
    EXPECT_EQ(lines_out, all.size() + 1);
}

TEST_F(HttpApi, FramesAreListedAndFetchedNeverOutsideTheirFolder) {
    const auto bytes = test::pattern(3000, 5);
    g_site->terminal(0).behaviour().add_frame(sim::Frame{"cam:1001/2026-03-01/door.jpg", bytes});
    json frames;
    // The frame reaches the collector some time after it is added, so the list is polled until it
    // is no longer empty.
    ASSERT_TRUE(eventually(
        [&] {
            auto r = get("/api/v1/frames?dev_id=" + dev());
            if (!r || r->status != 200) return false;
            frames = body(r)["frames"];
            return !frames.empty();
        },
        10000));
    // The address comes from the API's own list, so this also proves that the listed links can be
    // opened.
    const std::string url = frames[0]["url"];
    auto image = get(url);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(image->body, std::string(bytes.begin(), bytes.end()));

    // A file beside the frames folder and a link out of it.
    {
        // The temporary stream closes at the end of the statement, so the file is fully written
        // before any request asks for it.
        std::ofstream(g_site->root / "secret.txt") << "secret";
        fs::create_directories(g_site->site->frames_dir() / dev() / "links");
        // The link lies inside the terminal's folder and has a harmless name, so checking the
        // path's text would let it through; only looking at where it leads shows that it leaves
        // the folder.
        fs::create_symlink(g_site->root / "secret.txt", g_site->site->frames_dir() / dev() / "links" / "out.jpg");
    }
    // Covers the ways out of the folder one by one: plain and percent-encoded dots and slashes,
    // the link, a hidden name, encoded backslashes, terminal 0, an encoded NUL that could cut the
    // name short, and a path with too many parts.
    const char *bad[] = {"/api/v1/frames/1001/../../secret.txt",     "/api/v1/frames/1001/%2e%2e/%2e%2e%2fsecret.txt",
                         "/api/v1/frames/..%2f..%2fsecret.txt/a/b",  "/api/v1/frames/1001/links/out.jpg",
                         "/api/v1/frames/1001/2026-03-01/..",        "/api/v1/frames/1001/2026-03-01/.hidden",
                         "/api/v1/frames/1001/a%5c..%5c../secret.txt", "/api/v1/frames/0/2026-03-01/door.jpg",
                         "/api/v1/frames/1001/2026-03-01/door.jpg%00.txt", "/api/v1/frames/1001/x/y/z"};
    for (const char *p : bad) {
        SCOPED_TRACE(p);
        auto r = get(p);
        ASSERT_TRUE(r);
        // Whether a path counts as malformed or as not found is left open; what matters is that
        // nothing is served.
        EXPECT_TRUE(r->status == 400 || r->status == 404) << r->status;
        // Several of the paths contain this word themselves, so an error message that repeats the
        // path would fail here as well.
        EXPECT_EQ(r->body.find("secret"), std::string::npos);
    }
}

TEST_F(HttpApi, MetricsInPrometheusText) {
    auto r = get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string &m = r->body;
    // The blank after a name makes the text match a sample line and not a longer metric name. Both
    // terminals have to be online at this point, so no earlier test may leave one disconnected.
    for (const char *name : {"# TYPE tessel_records_stored_total counter", "tessel_records_acknowledged_total ",
                             "tessel_record_repeats_dropped_total ", "tessel_terminals{state=\"online\"} 2",
                             "tessel_terminals{state=\"offline\"} 0", "tessel_link_drops_total{reason=\"auth_failed\"} ",
                             "tessel_transfer_bytes_total{direction=\"to_terminal\"} ",
                             "tessel_db_latency_seconds_count ", "tessel_http_responses_total{code=\"2xx\"} "})
        EXPECT_NE(m.find(name), std::string::npos) << name;
    // The line feed pins the whole number: without it a count of 12 would also be found in 120.
    // The count is read after the scrape, so no record may be arriving in between.
    const std::string stored = "tessel_records_stored_total " + std::to_string(g_site->records_stored()) + "\n";
    EXPECT_NE(m.find(stored), std::string::npos) << m;
}

TEST_F(HttpApi, OpenApiDocumentNamesEveryRoute) {
    auto r = get("/api/v1/openapi.json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto doc = body(r);
    EXPECT_EQ(doc["openapi"], "3.0.3");
    // Only the paths listed here are checked, so a new route needs an entry of its own to be
    // covered.
    for (const char *p : {"/terminals", "/records", "/frames", "/terminals/{dev_id}/lock", "/terminals/{dev_id}/clock",
                          "/terminals/{dev_id}/command", "/terminals/{dev_id}/users/{user_id}/photo",
                          "/terminals/{dev_id}/users/{user_id}/fingers/{finger}", "/terminals/{dev_id}/firmware",
                          "/jobs/{id}"})
        EXPECT_TRUE(doc["paths"].contains(p)) << p;
}

// One row of the table: a request and the status it must be refused with. The path may be empty,
// meaning the terminal itself, and GET and DELETE send neither the body nor the content type.
struct BadCase {
    const char *name;
    const char *method;
    std::string path;  // under /api/v1/terminals/<dev 0>
    std::string body;
    const char *content_type;
    int status;
};

TEST_F(HttpApi, BadInputIsRefusedAndChangesNothing) {
    // Starts from the unlocked state. Many rows ask for a lock, so one that slipped through would
    // show up as a change at the end.
    ASSERT_EQ(post_json("/api/v1/terminals/" + dev() + "/lock", R"({"locked":false})")->status, 200);
    const auto before = g_site->terminal(0).behaviour().summary();
    // Refused uploads must not leave a job behind either.
    const size_t jobs_before = g_site->jobs->list().size();
    // Several rows sit just past a limit. A command of 1001 characters still fits the 4096-byte
    // body and gets 400 for its length, while 5000 characters exceed the body limit and get 413.
    // User id 2147483648 is one more than the largest signed 32-bit number, and 30 February has
    // the right form but does not exist.
    const std::vector<BadCase> cases = {
        {"malformed JSON", "POST", "/lock", R"({"locked":tru)", "application/json", 400},
        {"not an object", "POST", "/lock", "[true]", "application/json", 400},
        {"unknown field", "POST", "/lock", R"({"locked":true,"force":1})", "application/json", 400},
        {"wrong type", "POST", "/lock", R"({"locked":"yes"})", "application/json", 400},
        {"number for bool", "POST", "/lock", R"({"locked":1})", "application/json", 400},
        {"missing field", "POST", "/lock", "{}", "application/json", 400},
        {"deep nesting", "POST", "/lock", std::string(200, '[') + std::string(200, ']'), "application/json", 400},
        {"not JSON type", "POST", "/lock", R"({"locked":true})", "text/plain", 415},
        {"huge JSON", "POST", "/command", R"({"command":")" + std::string(5000, 'a') + R"("})", "application/json",
         413},
        {"over the server's limit", "POST", "/users/5/photo", std::string(300 * 1024, 'x'), "image/jpeg", 413},
        {"long command", "POST", "/command", R"({"command":")" + std::string(1001, 'a') + R"("})",
         "application/json", 400},
        {"control character", "POST", "/command", R"({"command":"echo \u0000x"})", "application/json", 400},
        {"bad time", "POST", "/clock", R"({"time":"2026-02-30 10:00:00"})", "application/json", 400},
        {"time as number", "POST", "/clock", R"({"time":20260101})", "application/json", 400},
        {"GET an action", "GET", "/lock", "", "application/json", 405},
        {"PUT an action", "PUT", "/lock", R"({"locked":true})", "application/json", 405},
        {"DELETE a terminal", "DELETE", "", "", "application/json", 405},
        {"empty photo", "POST", "/users/5/photo", "", "image/jpeg", 400},
        {"photo as JSON", "POST", "/users/5/photo", "{}", "application/json", 415},
        {"user id zero", "POST", "/users/0/photo", "x", "image/jpeg", 400},
        {"user id too big", "POST", "/users/2147483648/photo", "x", "image/jpeg", 400},
        {"user id signed", "POST", "/users/-5/photo", "x", "image/jpeg", 400},
        {"finger 10", "POST", "/users/5/fingers/10", "x", "application/octet-stream", 400},
        {"unknown document", "POST", "/documents/passwd", "x", "application/octet-stream", 404},
        {"unknown action", "POST", "/reboot", "{}", "application/json", 404},
        {"query on action", "POST", "/lock?locked=true", R"({"locked":true})", "application/json", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/api/v1/terminals/" + dev() + c.path;
        const std::string m = c.method;
        // Any method other than the three named falls through to GET.
        httplib::Result r = m == "POST"     ? client_->Post(path.c_str(), auth(), c.body, c.content_type)
                            : m == "PUT"    ? client_->Put(path.c_str(), auth(), c.body, c.content_type)
                            : m == "DELETE" ? client_->Delete(path.c_str(), auth())
                                            : client_->Get(path.c_str(), auth());
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status) << r->body;
        // Only a 413 may come with an empty body; every other refusal has to explain itself in
        // JSON.
        if (r->status != 413 || !r->body.empty()) {
            // With exceptions switched off, broken JSON yields a discarded value, which the
            // is_object() check then reports as an ordinary failure.
            auto b = json::parse(r->body, nullptr, false);
            ASSERT_TRUE(b.is_object()) << r->body;
            EXPECT_TRUE(b.contains("error")) << r->body;
        }
    }
    // GET requests with one fault each. 99999999999 does not fit an unsigned 32-bit id, and giving
    // limit twice is refused so that neither value is picked silently. Job 123456 is well formed
    // but unknown, so it gets 404, while job 0 gets 400.
    const std::vector<std::pair<std::string, int>> queries = {
        {"/api/v1/records?dev_id=abc", 400},     {"/api/v1/records?dev_id=0", 400},
        {"/api/v1/records?limit=0", 400},        {"/api/v1/records?limit=1001", 400},
        {"/api/v1/records?after=-1", 400},       {"/api/v1/records?from=yesterday", 400},
        {"/api/v1/records?colour=red", 400},     {"/api/v1/records?limit=1&limit=2", 400},
        {"/api/v1/records?format=xml", 400},     {"/api/v1/terminals/abc", 400},
        {"/api/v1/terminals/99999999999", 400},  {"/api/v1/jobs/0", 400},
        {"/api/v1/jobs/123456", 404},            {"/api/v2/terminals", 404},
        {"/api/v1/terminals/4242/lock", 405},
    };
    for (const auto &[path, status] : queries) {
        SCOPED_TRACE(path);
        auto r = get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status) << r->body;
    }
    // The same unknown terminal that answered 405 to a GET above gives 404 to a POST: the method
    // is judged before the terminal is looked up.
    auto unknown = post_json("/api/v1/terminals/4242/lock", R"({"locked":true})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    const auto after = g_site->terminal(0).behaviour().summary();
    EXPECT_EQ(after.lock_state, before.lock_state);
    EXPECT_EQ(after.commands, before.commands);
    EXPECT_EQ(after.documents.size(), before.documents.size());
    // The clock keeps running during the test, so only the year is compared; a clock row that was
    // wrongly accepted could show here.
    EXPECT_EQ(after.clock.substr(0, 4), before.clock.substr(0, 4));
    EXPECT_EQ(g_site->jobs->list().size(), jobs_before);
    // Still serving.
    auto h = client_->Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
}

// A site whose database is down answers 503 with the reason, and the
// server keeps serving.
class DownSite : public SiteData {
  public:
    std::vector<TerminalView> terminals() override { throw SiteUnavailable("the database is not reachable: down"); }
    std::vector<RecordView> records(const RecordFilter &) override { throw SiteUnavailable("down"); }
    std::vector<FrameView> frames(std::optional<uint32_t>, int64_t, int) override { throw SiteUnavailable("down"); }
    // Does not throw like the others, but names a folder that does not exist, so no frame can be
    // read from it.
    fs::path frames_dir() override { return "/nonexistent"; }
    SiteCounters counters() override { throw SiteUnavailable("down"); }
};

TEST(HttpSiteDown, AnswersServiceUnavailable) {
    ASSERT_NE(g_site, nullptr);
    DownSite down;
    RateLimiter limits(RateSettings{});
    // Only the data side is replaced. Auth comes from the running site, so its token is valid here
    // and a 503 cannot be confused with a refused login. The requests go straight to handle(),
    // without a server in between.
    Api api(down, *g_site->actions, *g_site->jobs, *g_site->auth, limits, ApiSettings{});
    for (const char *path : {"/api/v1/terminals", "/api/v1/records", "/api/v1/frames", "/metrics"}) {
        Request req;
        req.method = "GET";
        req.path = path;
        req.client = "10.1.0.1";
        req.headers["authorization"] = "Bearer " + g_site->token;
        const Response r = api.handle(req);
        EXPECT_EQ(r.status, 503) << path;
        // The reason thrown by the data side has to reach the client; each message above contains
        // this word.
        EXPECT_NE(r.body.find("down"), std::string::npos) << r.body;
    }
}

// The rate limits, on an Api of their own with small buckets.
TEST(HttpRateLimit, RequestsAndFailedTokensAreLimitedPerClient) {
    ASSERT_NE(g_site, nullptr);
    RateSettings rs;
    // One request comes back only every 1000 seconds, so nothing refills during the test and the
    // burst sizes alone decide the results.
    rs.requests_per_s = 0.001;
    rs.request_burst = 5;
    rs.failures_per_s = 0.001;
    rs.failure_burst = 3;
    RateLimiter limits(rs);
    // A limiter of its own keeps the emptied buckets away from the shared site and its other
    // tests.
    Api api(*g_site->site, *g_site->actions, *g_site->jobs, *g_site->auth, limits, ApiSettings{});
    Request req;
    req.method = "GET";
    req.path = "/healthz";
    req.client = "10.0.0.1";
    // The burst of 5 lets five requests through and the sixth gets 429. /healthz needs no token
    // but still counts towards the limit.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(api.handle(req).status, 200);
    EXPECT_EQ(api.handle(req).status, 429);
    req.client = "10.0.0.2";  // another client has its own bucket
    EXPECT_EQ(api.handle(req).status, 200);

    Request guess;
    guess.method = "GET";
    guess.path = "/api/v1/terminals";
    // A fresh address, so that only failed tokens and not the request bucket emptied above can
    // cause a refusal.
    guess.client = "10.0.0.3";
    guess.headers["authorization"] = "Bearer wrong-token-guess";
    // Three failures are allowed and answered with 401; the fourth attempt gets 429, before the
    // token matters.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(api.handle(guess).status, 401);
    EXPECT_EQ(api.handle(guess).status, 429);
    // Even the right token waits until the failures have drained.
    guess.headers["authorization"] = "Bearer " + g_site->token;
    // A different answer for the right token would tell a blocked client that it had guessed
    // correctly.
    EXPECT_EQ(api.handle(guess).status, 429);
}

}  // namespace
}  // namespace nuv::collect::http

namespace nuv::collect::http {
namespace {

// The same API over TLS, with a certificate made for 127.0.0.1.
TEST(HttpTls, ServesTheApiOverTlsWithTheConfiguredCertificate) {
    ASSERT_NE(g_site, nullptr);
    const fs::path dir = g_site->root / "tls";
    fs::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // Makes a self-signed certificate that is valid for one day. The address is also given as a
    // subjectAltName, where clients look for an IP address when they verify the host. The single
    // quotes keep paths with spaces in one piece in the shell.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    // A machine without openssl, or with one that rejects these options, skips the test instead of
    // failing it.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
    ListenSettings ls;
    ls.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, which tls.port() reports after the start.
    ls.port = 0;
    ls.cert_file = cert;
    ls.key_file = key;
    HttpServer tls(*g_site->api, ls);
    std::string error;
    ASSERT_TRUE(tls.start(error)) << error;

    httplib::SSLClient client("127.0.0.1", tls.port());
    // A self-signed certificate is its own issuer, so it has to be given as the trusted one. With
    // verification switched on below, the request succeeds only if the server presents this very
    // certificate.
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    auto r = client.Get("/api/v1/terminals", {{"Authorization", "Bearer " + g_site->token}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    // TLS does not replace the token: an encrypted request without it is still refused.
    auto none = client.Get("/api/v1/terminals");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    // Plain HTTP to the TLS port gets no answer from the API.
    httplib::Client plain("127.0.0.1", tls.port());
    // The TLS side may simply keep waiting for a handshake, so the plain client gives up after 2
    // seconds.
    plain.set_read_timeout(2, 0);
    auto p = plain.Get("/healthz");
    // A broken connection and an error status are both accepted; only a normal answer would be
    // wrong.
    EXPECT_TRUE(!p || p->status != 200);

    // Differs from the working settings only in the key file, so a failed start can be put down to
    // that file.
    ListenSettings wrong = ls;
    wrong.key_file = (dir / "missing.pem").string();
    HttpServer bad(*g_site->api, wrong);
    EXPECT_FALSE(bad.start(error));
    // The message has to name the file, so that whoever runs the server can see which setting to
    // correct.
    EXPECT_NE(error.find("missing.pem"), std::string::npos) << error;
    tls.stop();
}

}  // namespace
}  // namespace nuv::collect::http
