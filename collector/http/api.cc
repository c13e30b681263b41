/*
 * Answers HTTP requests for the dashboard pages, the JSON API and the metrics. handle() wraps
 * route(), which applies the rate limit, checks the token or session cookie and only then
 * dispatches to a handler; handle() finally adds the common headers and counts the status class.
 * Reads come from site_, short commands go straight to actions_, and uploads become jobs in jobs_
 * whose outcome the client fetches later. Between requests the class keeps two pieces of atomic
 * state, the response counters and the last record id found.
 */
#include "collector/http/api.h"

#include <charconv>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "collector/http/json_input.h"
#include "collector/http/metrics.h"

namespace nuv::collect::http {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Text from terminals may not be valid UTF-8, on which dump() would throw by default; the replace
// handler puts U+FFFD in place of the bad bytes, so one odd record cannot fail a whole answer.
Response json_response(int status, const json &body) {
    Response r;
    r.status = status;
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

Response error(int status, const std::string &message) { return json_response(status, {{"error", message}}); }

// Splits at each slash after the leading one: "/api/v1/jobs/7" gives "api", "v1", "jobs", "7".
// Empty parts are kept, so a trailing slash adds an empty last part and changes the count that the
// handlers test.
std::vector<std::string> split_path(const std::string &path) {
    std::vector<std::string> parts;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// A decimal number in [lo, hi], nothing else (no sign, no blanks).
template <typename T>
std::optional<T> parse_number(const std::string &text, T lo, T hi) {
    T v{};
    // Twenty digits are enough for the largest unsigned 64-bit value, so anything longer can be
    // refused before it is parsed.
    if (text.empty() || text.size() > 20) return std::nullopt;
    // from_chars would accept a minus sign for signed types; this loop rules it out.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // A value too large for T shows up in ec: "4294967296" as uint32_t is refused instead of
    // wrapping to 0. Leading zeros are accepted, so "007" is 7.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<uint32_t> parse_dev_id(const std::string &text) { return parse_number<uint32_t>(text, 1, 0xFFFFFFFFu); }

// Result codes of the library as HTTP statuses.
Response action_result(int32_t r, json extra = json::object()) {
    // The numeric code stays in the body beside the HTTP status, so a client can still tell apart
    // codes that share a status, such as the unlisted ones that all become 502.
    extra["result"] = r;
    switch (r) {
        case 0: extra["ok"] = true; return json_response(200, extra);
        case -1: extra["error"] = "no such terminal"; return json_response(404, extra);
        case -2: extra["error"] = "the terminal did not answer in time"; return json_response(504, extra);
        case -3: extra["error"] = "the terminal refused, or the request was not valid for it"; return json_response(422, extra);
        case -4: extra["error"] = "not allowed now (another transfer of that kind is running)"; return json_response(409, extra);
        default: extra["error"] = "the library answered " + std::to_string(r); return json_response(502, extra);
    }
}

// A name part of a frame's path: what the library's autosave writes, never a
// way out of the frames folder.
bool plain_segment(const std::string &s) {
    // Refusing a leading dot covers "." and ".." as well as hidden files; the loop below then
    // refuses both kinds of slash, the colon and control characters.
    if (s.empty() || s.size() > 200 || s[0] == '.') return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F || c == ':') return false;
    return true;
}

// Takes the number of continuation bytes from the lead byte and checks that each of them starts
// with the bits 10. For C3 A9, C3 >> 5 is 6, so one byte must follow, and A9 >> 6 is 2, so it
// fits. An empty string is valid.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        if (c < 0x80) n = 0;
        else if ((c >> 5) == 6) n = 1;
        else if ((c >> 4) == 14) n = 2;
        else if ((c >> 3) == 30) n = 3;
        else return false;
        // Compares with the bytes left after the lead byte, so the loop below cannot read past the
        // end: a lone C3 needs 1 and has 0.
        if (n > s.size() - i - 1) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n + 1;
    }
    return true;
}

std::string hex(const std::string &s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned, because a negative char would give a negative index after
    // the shift. 0xE9 becomes "e9".
    for (unsigned char c : s) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Optional values that are absent become null instead of being left out, so these keys are present
// in every record; raw_hex is the exception and appears only when raw is not valid UTF-8.
json record_json(const RecordView &r) {
    json j = {{"id", r.id}, {"dev_id", r.dev_id}, {"record_no", r.record_no}, {"received_at_ms", r.received_at_ms}};
    j["raw"] = r.raw;
    // Bytes that are not UTF-8 stay readable exactly as hex.
    if (!valid_utf8(r.raw)) j["raw_hex"] = hex(r.raw);
    j["user_id"] = r.user_id ? json(*r.user_id) : json(nullptr);
    j["punched_at"] = r.punched_at ? json(*r.punched_at) : json(nullptr);
    j["state"] = r.state ? json(*r.state) : json(nullptr);
    return j;
}

// A cell is terminal-supplied text that site staff open in a spreadsheet: one
// that starts like a formula (=, +, @, a tab, a carriage return, or - not
// followed by a digit) gets a leading apostrophe, so it is shown, never run.
// The raw bytes stay unchanged in the JSON API.
std::string csv_field(const std::string &text) {
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =1,2 becomes
    // "'=1,2", while -5 stays as it is and -A1 becomes '-A1.
    std::string s = text;
    const bool formula = !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '@' || s[0] == '\t' ||
                                        s[0] == '\r' ||
                                        (s[0] == '-' && !(s.size() > 1 && s[1] >= '0' && s[1] <= '9')));
    if (formula) s.insert(s.begin(), '\'');
    // Only a comma, a quote or a line break makes quotes necessary. Inside them a quote is
    // doubled, so a"b is written as "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The collector's local time in the form that valid_datetime() is asked to check; the clock action
// uses it when the client names no time. localtime_r() fills a local structure, so concurrent
// requests do not share one.
std::string now_local_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The script posts the token in the Authorization header to the session path. The answer sets the
// session cookie, so the reload that follows gets the real page at the same address. The token is
// also kept in sessionStorage, since the cookie alone does not authorise an action.
constexpr const char *kLoginPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>tessel-collect: sign in</title>
<style>body{font-family:sans-serif;margin:4em auto;max-width:28em}input{width:100%;padding:.4em}</style></head>
<body><h1>tessel-collect</h1>
<p>Enter the access token (the contents of the collector's token file).</p>
<form id="login"><input id="token" type="password" autocomplete="current-password" autofocus>
<p><button type="submit">Open the dashboard</button> <span id="msg"></span></p></form>
<script>
document.getElementById('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  const token = document.getElementById('token').value.trim();
  const r = await fetch('/api/v1/session', {method: 'POST', headers: {'Authorization': 'Bearer ' + token}});
  if (r.ok) { sessionStorage.setItem('tessel_token', token); location.reload(); }
  else document.getElementById('msg').textContent = r.status === 429 ? 'Too many attempts; wait a moment.' : 'Wrong token.';
});
</script></body></html>
)";

}  // namespace

Api::Api(SiteData &site, TerminalActions &actions, JobRunner &jobs, Auth &auth, RateLimiter &limits,
         ApiSettings settings)
    : site_(site), actions_(actions), jobs_(jobs), auth_(auth), limits_(limits), settings_(std::move(settings)) {}

// The larger of the two limits, as a bound for any body whatever its path; json_body and upload()
// then each apply the limit of their own kind.
size_t Api::max_body() const { return std::max(settings_.max_json_bytes, settings_.max_upload_bytes); }

// Turns exceptions from route() into answers: an unavailable site is 503 with a hint to retry
// after 5 seconds, anything else is 500. Handlers can therefore let errors from site_ or jobs_
// pass through.
Response Api::handle(const Request &req) {
    Response r;
    try {
        r = route(req);
    } catch (const SiteUnavailable &e) {
        r = error(503, e.what());
        r.headers.emplace_back("Retry-After", "5");
    } catch (const std::exception &e) {
        r = error(500, std::string("internal error: ") + e.what());
    } catch (...) {
        r = error(500, "internal error");
    }
    // Added after the try block so that error answers carry them too. no-store keeps records and
    // pages out of browser caches, and nosniff holds the browser to the content type given.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    // 404 / 100 is 4, so it counts in responses_[4]; the range test keeps an unusual status from
    // indexing outside the classes that metrics() reads. Relaxed order is enough, as nothing else
    // depends on these counters.
    const int cls = r.status / 100;
    if (cls >= 1 && cls <= 5) responses_[cls].fetch_add(1, std::memory_order_relaxed);
    return r;
}

// The order of the steps matters: the request limit covers everything, the health check needs no
// token, and no handler below is reached before the header or the cookie has been accepted.
Response Api::route(const Request &req) {
    if (!limits_.allow_request(req.client)) {
        Response r = error(429, "too many requests; slow down");
        r.headers.emplace_back("Retry-After", "1");
        return r;
    }
    // Sits before the token check so that a monitoring probe works without credentials, and
    // touches neither the site nor the jobs, so it says only that the server answers.
    if (req.path == "/healthz") {
        if (req.method != "GET" && req.method != "HEAD") return error(405, "only GET");
        Response r;
        r.content_type = "text/plain";
        r.body = "ok\n";
        return r;
    }

    // A missing header reads as an empty string, so absent and empty headers are treated alike
    // below.
    auto header = [&](const char *name) -> std::string {
        auto it = req.headers.find(name);
        return it == req.headers.end() ? std::string() : it->second;
    };
    const std::string authorization = header("authorization");
    bool by_header = false;
    // The failure limit is asked before the token is compared, so a client that has used up its
    // attempts gets 429 even with the right token. A wrong header ends the request here; a valid
    // cookie beside it does not help.
    if (!authorization.empty()) {
        if (!limits_.allow_failure_check(req.client)) {
            Response r = error(429, "too many failed attempts; wait before trying again");
            r.headers.emplace_back("Retry-After", "10");
            return r;
        }
        by_header = auth_.check_header(authorization);
        if (!by_header) {
            // Only a wrong token counts as a failure. A request with no Authorization header gets
            // its 401 further down without using up attempts.
            limits_.note_failure(req.client);
            Response r = error(401, "wrong token");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
    }
    const std::string cookie = header("cookie");
    // A session opens pages and read-only calls; an action needs the header,
    // so a page of another site cannot make the browser act.
    const bool by_session = !by_header && !cookie.empty() && req.method == "GET" && auth_.check_cookie(cookie);
    // /metrics counts as API although it lies outside /api/, so a scraper without a token gets a
    // JSON 401 and not the sign-in page.
    const bool api = req.path.rfind("/api/", 0) == 0 || req.path == "/metrics";

    if (!api) {
        if (req.method != "GET" && req.method != "HEAD") return error(405, "pages are read with GET");
        // The sign-in page is sent with status 401 at the two start addresses only; any other page
        // path gets a short link to it. A signed-in browser asking for the same address falls
        // through to page().
        if (!by_header && !by_session) {
            Response r;
            r.status = 401;
            r.content_type = "text/html; charset=utf-8";
            r.body = (req.path == "/" || req.path == "/index.html") ? kLoginPage : "<!doctype html><p>401: sign in at <a href=\"/\">/</a></p>";
            // The sign-in page carries its script and style inline, so both have to be allowed
            // here; connect-src lets its fetch() reach this server and nothing else.
            r.headers.emplace_back("Content-Security-Policy",
                                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                   "connect-src 'self'; frame-ancestors 'none'");
            return r;
        }
        return page(req, by_session);
    }
    if (!by_header && !by_session) {
        Response r = error(401, "a token is needed: Authorization: Bearer <token>");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }

    if (req.path == "/metrics") {
        if (req.method != "GET") return error(405, "only GET");
        return metrics();
    }
    const auto parts = split_path(req.path);  // "api", "v1", ...
    // The size test must come first, because parts[1] and parts[2] are read from here on.
    // "/api/v1/terminals/7" has four parts, with "terminals" at index 2.
    if (parts.size() < 3 || parts[1] != "v1") return error(404, "no such API path");
    const std::string &what = parts[2];
    if (what == "session" && parts.size() == 3) {
        if (req.method != "POST") return error(405, "a session is opened with POST");
        if (!by_header) return error(401, "a session is opened with the token in the Authorization header");
        Response r;
        // A 204 answer has no body, so the default content type is cleared.
        r.status = 204;
        r.content_type.clear();
        // Max-Age is 43200 seconds, or 12 hours. HttpOnly hides the cookie from page scripts, and
        // SameSite=Strict keeps the browser from sending it with requests that start on another
        // site.
        std::string c = std::string(Auth::kCookieName) + "=" + auth_.open_session() +
                        "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200";
        // Set only under TLS, because a browser does not send a Secure cookie over plain HTTP and
        // sign-in would then not last past the reload.
        if (settings_.tls) c += "; Secure";
        r.headers.emplace_back("Set-Cookie", c);
        return r;
    }
    if (what == "openapi.json" && parts.size() == 3) {
        if (req.method != "GET") return error(405, "only GET");
        Response r;
        r.body = openapi_document();
        return r;
    }
    // terminals, frames and jobs have deeper paths and test the part count themselves; the other
    // names match only with exactly three parts.
    if (what == "terminals") return terminals_route(req, parts);
    if (what == "records" && parts.size() == 3) {
        if (req.method != "GET") return error(405, "only GET");
        return records(req);
    }
    if (what == "frames") return frames(req, parts);
    if (what == "jobs") return jobs_route(req, parts);
    return error(404, "no such API path");
}

// Serves only exact matches from the list of built-in assets. The request path is never turned
// into a file path, so an unknown name simply ends in 404.
Response Api::page(const Request &req, bool session) {
    (void)session;
    const std::string path = req.path == "/index.html" ? "/" : req.path;
    for (const auto &a : web_assets()) {
        if (path != a.path) continue;
        Response r;
        r.content_type = a.content_type;
        // Copied by length and not as a C string, since an image or font may contain zero bytes.
        r.body.assign(reinterpret_cast<const char *>(a.data), a.size);
        // Unlike the sign-in page, these pages get no 'unsafe-inline': a script or style written
        // into the HTML would be blocked, so each has to be an asset of its own.
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' blob: data:; object-src 'none'; "
                               "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        return r;
    }
    return error(404, "no such page");
}

// Looks through the current terminal list on every call. Handlers ask it before calling the
// library or starting a job, so an unknown dev_id is a plain 404 and leaves no job behind.
bool Api::terminal_known(uint32_t dev_id) {
    for (const auto &t : site_.terminals())
        if (t.dev_id == dev_id) return true;
    return false;
}

// Chooses by depth: three parts list all terminals, four describe one, and anything longer is an
// action on that terminal.
Response Api::terminals_route(const Request &req, const std::vector<std::string> &parts) {
    if (parts.size() == 3) {
        if (req.method != "GET") return error(405, "only GET");
        if (!req.query.empty()) return error(400, "unknown query parameter '" + req.query[0].first + "'");
        json list = json::array();
        for (const auto &t : site_.terminals()) {
            json j = {{"dev_id", t.dev_id}, {"name", t.name},       {"serial", t.serial},
                      {"firmware", t.firmware}, {"address", t.address}, {"online", t.online},
                      {"last_seen_ms", t.last_seen_ms}, {"records", t.records}};
            // Unknown values are sent as null, which keeps them apart from a real 0: a drift of 0
            // seconds is a measurement, and only a negative lock_state stands for unknown.
            j["clock_drift_s"] = t.clock_drift_s ? json(*t.clock_drift_s) : json(nullptr);
            j["lock_state"] = t.lock_state >= 0 ? json(t.lock_state) : json(nullptr);
            list.push_back(std::move(j));
        }
        return json_response(200, {{"terminals", list}});
    }
    const auto dev_id = parse_dev_id(parts[3]);
    if (!dev_id) return error(400, "a dev_id is a number from 1 to 4294967295");
    if (parts.size() == 4) {
        if (req.method != "GET") return error(405, "only GET");
        for (const auto &t : site_.terminals()) {
            if (t.dev_id != *dev_id) continue;
            json j = {{"dev_id", t.dev_id}, {"name", t.name},       {"serial", t.serial},
                      {"firmware", t.firmware}, {"address", t.address}, {"online", t.online},
                      {"last_seen_ms", t.last_seen_ms}, {"records", t.records}};
            j["clock_drift_s"] = t.clock_drift_s ? json(*t.clock_drift_s) : json(nullptr);
            j["lock_state"] = t.lock_state >= 0 ? json(t.lock_state) : json(nullptr);
            return json_response(200, j);
        }
        return error(404, "no such terminal");
    }
    return action(req, *dev_id, parts);
}

// Requires more than four parts, which terminals_route() ensures. The first four are dropped, so
// "/api/v1/terminals/1001/users/5/photo" leaves "users", "5", "photo" in a.
Response Api::action(const Request &req, uint32_t dev_id, const std::vector<std::string> &parts) {
    // parts: api v1 terminals <dev_id> <action...>
    const std::vector<std::string> a(parts.begin() + 4, parts.end());
    // Handled before the POST test because it is the one action path that is read with GET, and so
    // the one a session cookie can open.
    const bool firmware_progress = a.size() == 1 && a[0] == "firmware" && req.method == "GET";
    if (firmware_progress) {
        std::optional<JobView> last;
        // Later matches overwrite earlier ones, so the last firmware job in the order of
        // jobs_.list() is reported.
        for (const auto &j : jobs_.list())
            if (j.dev_id == dev_id && j.kind == "firmware") last = j;
        if (!last) return error(404, "no firmware update was started for this terminal");
        return json_response(200, {{"job", last->id}, {"state", last->state}, {"bytes", last->bytes},
                                   {"done", last->done}, {"error", last->error}});
    }
    // Names are checked before the method, so an unknown action is 404 whatever the method, and
    // 405 is kept for actions that exist.
    static const std::set<std::string> kKnown = {"lock", "clock", "command", "users", "documents", "firmware"};
    if (a.empty() || !kKnown.count(a[0])) return error(404, "no such action");
    if (req.method != "POST") {
        Response r = error(405, "actions are taken with POST");
        r.headers.emplace_back("Allow", "POST");
        return r;
    }
    if (!req.query.empty()) return error(400, "unknown query parameter '" + req.query[0].first + "'");

    // Fills out and returns nothing on success, or returns the finished error answer that the
    // caller passes on. An empty body counts as {} and needs no content type. The type is compared
    // as a prefix, so "application/json; charset=utf-8" is accepted.
    const auto json_body = [&](json &out) -> std::optional<Response> {
        if (req.body.size() > settings_.max_json_bytes) return error(413, "the request body is too large");
        auto it = req.headers.find("content-type");
        if (!req.body.empty() && (it == req.headers.end() || it->second.rfind("application/json", 0) != 0))
            return error(415, "the body must be application/json");
        std::string problem;
        if (!parse_object(req.body.empty() ? "{}" : req.body, out, problem)) return error(400, problem);
        return std::nullopt;
    };

    if (a[0] == "lock" && a.size() == 1) {
        json body;
        if (auto bad = json_body(body)) return *bad;
        std::string problem;
        // A misspelt field is refused instead of ignored, so a client cannot believe that a
        // setting was applied when it was not.
        if (!only_fields(body, {"locked"}, problem)) return error(400, problem);
        bool locked = false;
        if (!get_bool(body, "locked", true, locked, problem)) return error(400, problem);
        // Asked last, after the body has been checked: a faulty body for an unknown terminal gives
        // 400, not 404.
        if (!terminal_known(dev_id)) return error(404, "no such terminal");
        return action_result(actions_.lock(dev_id, locked), {{"locked", locked}});
    }
    if (a[0] == "clock" && a.size() == 1) {
        json body;
        if (auto bad = json_body(body)) return *bad;
        std::string problem;
        if (!only_fields(body, {"time"}, problem)) return error(400, problem);
        std::string time;
        // 19 is the length of "yyyy-mm-dd hh:mm:ss". A missing or empty time means the collector's
        // own clock, and the answer repeats the time that was sent to the terminal.
        if (!get_string(body, "time", false, 19, time, problem)) return error(400, problem);
        if (time.empty()) time = now_local_text();
        else if (!valid_datetime(time)) return error(400, "'time' must be a date and time \"yyyy-mm-dd hh:mm:ss\"");
        if (!terminal_known(dev_id)) return error(404, "no such terminal");
        return action_result(actions_.set_clock(dev_id, time), {{"time", time}});
    }
    if (a[0] == "command" && a.size() == 1) {
        json body;
        if (auto bad = json_body(body)) return *bad;
        std::string problem;
        if (!only_fields(body, {"command", "answer"}, problem)) return error(400, problem);
        std::string text;
        if (!get_string(body, "command", true, 1000, text, problem)) return error(400, problem);
        if (text.empty()) return error(400, "'command' is empty");
        // Set before the call because the field is optional: without it the terminal's answer is
        // waited for and returned.
        bool with_answer = true;
        if (!get_bool(body, "answer", false, with_answer, problem)) return error(400, problem);
        if (!terminal_known(dev_id)) return error(404, "no such terminal");
        const CommandAnswer ans = actions_.command(dev_id, text, with_answer);
        json extra = json::object();
        // The answer fields appear only when an answer was asked for and the call succeeded, so a
        // client must look at result before reading them.
        if (with_answer && ans.result == 0) {
            extra["answer_int"] = ans.answer_int;
            extra["answer"] = ans.answer;
        }
        // Without an answer the library reports a missing one as -3.
        return action_result(ans.result, extra);
    }
    if (a[0] == "users") {
        // users/<user_id>/photo[/delete], users/<user_id>/fingers/<i>[/delete]
        if (a.size() < 3) return error(404, "no such action");
        // The upper bound is the largest int32_t, the type in which the id is passed on; 0 is
        // refused.
        const auto user = parse_number<int32_t>(a[1], 1, 0x7FFFFFFF);
        if (!user) return error(400, "a user id is a number from 1 to 2147483647");
        // The function may still be needed after action() has returned, as upload() hands it to
        // the job runner. So it holds copies of the ids and only this by pointer, which means that
        // the Api object must outlive its jobs.
        if (a[2] == "photo" && a.size() == 3)
            return upload(req, dev_id, "photo",
                          [this, dev_id, u = *user](const std::string &f) { return actions_.send_photo(dev_id, u, f); },
                          false);
        // A deletion runs within the request and answers with the library's result, whereas an
        // upload answers 202 and reports its result through the job.
        if (a[2] == "photo" && a.size() == 4 && a[3] == "delete") {
            if (!req.body.empty()) return error(400, "a delete takes no body");
            if (!terminal_known(dev_id)) return error(404, "no such terminal");
            return action_result(actions_.delete_photo(dev_id, *user));
        }
        // Depth separates the two forms: fingers/3 has four parts and uploads a template,
        // fingers/3/delete has five and removes it. Any other ending falls through to 404.
        if (a[2] == "fingers" && (a.size() == 4 || (a.size() == 5 && a[4] == "delete"))) {
            const auto finger = parse_number<int32_t>(a[3], 0, 9);
            if (!finger) return error(400, "a finger index is a number from 0 to 9");
            if (a.size() == 5) {
                if (!req.body.empty()) return error(400, "a delete takes no body");
                if (!terminal_known(dev_id)) return error(404, "no such terminal");
                return action_result(actions_.delete_finger(dev_id, *user, *finger));
            }
            return upload(req, dev_id, "finger",
                          [this, dev_id, u = *user, i = *finger](const std::string &f) {
                              return actions_.send_finger(dev_id, u, i, f);
                          },
                          false);
        }
        return error(404, "no such action");
    }
    if (a[0] == "documents" && a.size() == 2) {
        // The table is both the list of accepted names and their translation for the library; a
        // new kind needs an entry here and its name in the error text below.
        static const std::map<std::string, DocumentKind> kKinds = {{"attendance", DocumentKind::kAttendance},
                                                                    {"rules", DocumentKind::kRules},
                                                                    {"notes", DocumentKind::kNotes},
                                                                    {"access", DocumentKind::kAccess}};
        auto k = kKinds.find(a[1]);
        if (k == kKinds.end()) return error(404, "documents are attendance, rules, notes or access");
        const DocumentKind kind = k->second;
        return upload(req, dev_id, "document",
                      [this, dev_id, kind](const std::string &f) { return actions_.send_document(dev_id, kind, f); },
                      false);
    }
    // The last argument marks the job as a firmware update for the job runner; all other uploads
    // pass false.
    if (a[0] == "firmware" && a.size() == 1)
        return upload(req, dev_id, "firmware",
                      [this, dev_id](const std::string &f) { return actions_.start_firmware(dev_id, f); }, true);
    return error(404, "no such action");
}

// Checks the request and hands its body to the job runner, without waiting for the transfer. The
// tests that need only the request come first, and the terminal is looked up last, just before the
// job is created.
Response Api::upload(const Request &req, uint32_t dev_id, const std::string &kind,
                     std::function<int32_t(const std::string &)> run, bool firmware) {
    auto it = req.headers.find("content-type");
    const std::string type = it == req.headers.end() ? "" : it->second;
    // Both types are compared as prefixes, so any image subtype passes. The bytes themselves are
    // not examined here.
    if (type.rfind("application/octet-stream", 0) != 0 && type.rfind("image/", 0) != 0)
        return error(415, "an upload is sent as application/octet-stream (or image/*)");
    if (req.body.empty()) return error(400, "the upload is empty");
    if (req.body.size() > settings_.max_upload_bytes) return error(413, "the upload is too large");
    if (!terminal_known(dev_id)) return error(404, "no such terminal");
    std::string problem;
    // No id means that the runner did not take the job; problem then holds its reason, which the
    // client receives with a 503.
    auto id = jobs_.start(kind, dev_id, req.body, std::move(run), firmware, problem);
    if (!id) return error(503, problem);
    // 202 says only that the job was accepted. The client polls the given URL, served by
    // jobs_route(), to learn whether the terminal took the file.
    Response r = json_response(202, {{"job", *id}, {"url", "/api/v1/jobs/" + std::to_string(*id)}});
    r.headers.emplace_back("Location", "/api/v1/jobs/" + std::to_string(*id));
    return r;
}

Response Api::jobs_route(const Request &req, const std::vector<std::string> &parts) {
    if (req.method != "GET") return error(405, "only GET");
    // Used for the list and for a single job, so both show the same fields.
    auto view = [](const JobView &j) {
        return json{{"id", j.id},       {"kind", j.kind},     {"dev_id", j.dev_id}, {"state", j.state},
                    {"bytes", j.bytes}, {"done", j.done},     {"result", j.result}, {"error", j.error}};
    };
    if (parts.size() == 3) {
        json list = json::array();
        for (const auto &j : jobs_.list()) list.push_back(view(j));
        return json_response(200, {{"jobs", list}});
    }
    if (parts.size() != 4) return error(404, "no such API path");
    const auto id = parse_number<int64_t>(parts[3], 1, INT64_MAX);
    if (!id) return error(400, "a job id is a positive number");
    auto j = jobs_.get(*id);
    if (!j) return error(404, "no such job");
    return json_response(200, view(*j));
}

// Example with nothing cached and 11 as the last id: records exist after 0, 1, 3 and 7 but not
// after 15, so lo is 7 and hi is 15. Halving tries 11 (none after), 9 and 10 (some after), which
// leaves hi at 11.
int64_t Api::last_record_id() {
    // Ids only grow: the search starts at the last one found, doubles its
    // step until nothing is after it, then halves back; each probe is one
    // indexed lookup.
    const auto any_after = [&](int64_t id) {
        RecordFilter f;
        f.after_id = id;
        f.limit = 1;
        return !site_.records(f).empty();
    };
    // With no records at all this is 0 and the next line returns it, so 0 means an empty store.
    int64_t lo = last_id_.load(std::memory_order_relaxed);  // lo < the last id, or there is none
    if (!any_after(lo)) return lo;
    int64_t step = 1;
    int64_t hi = lo + step;
    while (any_after(hi)) {
        lo = hi;
        // The cap stops the step at 2^61, so doubling can never overflow the signed 64-bit value.
        if (step < (int64_t{1} << 61)) step *= 2;
        hi = lo + step;
    }
    while (hi - lo > 1) {  // any_after(lo), !any_after(hi)
        // Written as an offset from lo because lo + hi could overflow for large ids.
        const int64_t mid = lo + (hi - lo) / 2;
        (any_after(mid) ? lo : hi) = mid;
    }
    // Concurrent requests may overwrite each other with an older id. That is harmless, since any
    // id found earlier is a valid starting point and costs only a few more probes.
    last_id_.store(hi, std::memory_order_relaxed);
    return hi;
}

// Reads the query strictly, so that a typing error gives 400 and not a wider result than intended.
// It then answers with one JSON page or with a CSV file gathered from many pages.
Response Api::records(const Request &req) {
    RecordFilter f;
    bool csv = false;
    int latest = 0;
    std::set<std::string> seen;
    for (const auto &[key, value] : req.query) {
        // A repeated parameter is refused because it would be unclear which of the two values
        // should count.
        if (!seen.insert(key).second) return error(400, "query parameter '" + key + "' is given twice");
        if (key == "dev_id") {
            f.dev_id = parse_dev_id(value);
            if (!f.dev_id) return error(400, "'dev_id' is a number from 1 to 4294967295");
        } else if (key == "user") {
            if (value.empty() || value.size() > 64) return error(400, "'user' is 1 to 64 characters");
            f.user_id = value;
        } else if (key == "from" || key == "to") {
            std::string v = value;
            if (v.size() == 10) v += key == "from" ? " 00:00:00" : " 00:00:00";
            if (!valid_datetime(v)) return error(400, "'" + key + "' is \"yyyy-mm-dd\" or \"yyyy-mm-dd hh:mm:ss\"");
            (key == "from" ? f.from : f.to) = v;
        } else if (key == "after") {
            // The cursor is exclusive: the page starts with the first id above it, so 0 means from
            // the beginning.
            auto v = parse_number<int64_t>(value, 0, INT64_MAX);
            if (!v) return error(400, "'after' is a cursor from an earlier answer");
            f.after_id = *v;
        } else if (key == "limit") {
            auto v = parse_number<int>(value, 1, 1000);
            if (!v) return error(400, "'limit' is a number from 1 to 1000");
            f.limit = *v;
        } else if (key == "latest") {
            auto v = parse_number<int>(value, 1, 1000);
            if (!v) return error(400, "'latest' is a number from 1 to 1000");
            latest = *v;
        } else if (key == "format") {
            if (value != "csv" && value != "json") return error(400, "'format' is json or csv");
            csv = value == "csv";
        } else {
            return error(400, "unknown query parameter '" + key + "'");
        }
    }
    if (latest) {
        if (csv || f.after_id || f.dev_id || f.user_id || f.from || f.to)
            return error(400, "'latest' takes no other parameter");
        // If the last id is 500, latest=20 starts after 480 and reads 481 to 500. Gaps in the ids
        // make the page shorter, and the lower bound of 0 covers stores with fewer records than
        // were asked for.
        f.after_id = std::max<int64_t>(0, last_record_id() - latest);
        f.limit = latest;
    }
    if (!csv) {
        auto rows = site_.records(f);
        json list = json::array();
        for (const auto &r : rows) list.push_back(record_json(r));
        json out = {{"records", list}};
        // A full page may have more behind it, so its last id becomes the cursor; a short page is
        // the end and gives null. When the records end exactly on a full page, the client gets one
        // more, empty page. The cursor is a string because JavaScript numbers are not exact for
        // large 64-bit ids.
        out["next"] = static_cast<int>(rows.size()) == f.limit && !rows.empty() ? json(std::to_string(rows.back().id))
                                                                                 : json(nullptr);
        return json_response(200, out);
    }
    // CSV: every matching record, page by page, up to a bound; the rest is
    // named by the cursor in X-Next-Cursor, never dropped without a word.
    Response r;
    r.content_type = "text/csv; charset=utf-8";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"records.csv\"");
    std::string out = "id,dev_id,record_no,user_id,punched_at,state,received_at_ms,raw\r\n";
    size_t rows_out = 0;
    // The export reads in pages of its own, so a limit in the query does not shorten the file.
    f.limit = 1000;
    for (;;) {
        auto rows = site_.records(f);
        for (const auto &x : rows) {
            out += std::to_string(x.id) + "," + std::to_string(x.dev_id) + "," + std::to_string(x.record_no) + "," +
                   csv_field(x.user_id.value_or("")) + "," + csv_field(x.punched_at.value_or("")) + "," +
                   csv_field(x.state.value_or("")) + "," + std::to_string(x.received_at_ms) + "," +
                   csv_field(x.raw) + "\r\n";
            // Moves the cursor with every row, so the next page continues after the last one
            // written. This relies on the site returning rows in ascending order of id.
            f.after_id = x.id;
            ++rows_out;
        }
        if (static_cast<int>(rows.size()) < f.limit) break;
        // Tested only after a full page, so the bound is rounded up to whole pages: with 2500 the
        // export stops at 3000 rows. Passing the cursor as 'after' continues from there.
        if (rows_out >= settings_.max_csv_rows) {
            r.headers.emplace_back("X-Next-Cursor", std::to_string(f.after_id));
            break;
        }
    }
    r.body = std::move(out);
    return r;
}

// Three parts list the frames page by page, and six parts return the bytes of one file. The url in
// each listed frame is the six-part form, built from its stored path.
Response Api::frames(const Request &req, const std::vector<std::string> &parts) {
    if (req.method != "GET") return error(405, "only GET");
    if (parts.size() == 3) {
        std::optional<uint32_t> dev_id;
        int64_t after = 0;
        int limit = 50;
        std::set<std::string> seen;
        for (const auto &[key, value] : req.query) {
            if (!seen.insert(key).second) return error(400, "query parameter '" + key + "' is given twice");
            if (key == "dev_id") {
                dev_id = parse_dev_id(value);
                if (!dev_id) return error(400, "'dev_id' is a number from 1 to 4294967295");
            } else if (key == "after") {
                auto v = parse_number<int64_t>(value, 0, INT64_MAX);
                if (!v) return error(400, "'after' is a cursor from an earlier answer");
                after = *v;
            } else if (key == "limit") {
                auto v = parse_number<int>(value, 1, 500);
                if (!v) return error(400, "'limit' is a number from 1 to 500");
                limit = *v;
            } else {
                return error(400, "unknown query parameter '" + key + "'");
            }
        }
        // Works like the record list: rows after the cursor, and a next value only when the page
        // is full.
        auto rows = site_.frames(dev_id, after, limit);
        json list = json::array();
        for (const auto &fr : rows)
            list.push_back({{"id", fr.id},
                            {"dev_id", fr.dev_id},
                            {"name", fr.name},
                            {"bytes", fr.bytes},
                            {"received_at_ms", fr.received_at_ms},
                            {"url", "/api/v1/frames/" + fr.path}});
        json out = {{"frames", list}};
        out["next"] = static_cast<int>(rows.size()) == limit && !rows.empty() ? json(std::to_string(rows.back().id))
                                                                               : json(nullptr);
        return json_response(200, out);
    }
    // frames/<dev_id>/<folder>/<file>: where the library autosaves a frame.
    if (parts.size() != 6) return error(400, "a frame is named /api/v1/frames/<dev_id>/<folder>/<file>");
    if (!req.query.empty()) return error(400, "unknown query parameter '" + req.query[0].first + "'");
    // Checked before any path is built. The device part may hold only digits and the other two
    // must be single plain names, so none of them can add a folder level.
    if (!parse_dev_id(parts[3]) || !plain_segment(parts[4]) || !plain_segment(parts[5]))
        return error(400, "not a frame name");
    const fs::path root = site_.frames_dir();
    std::error_code ec;
    // Both paths are resolved through links before they are compared. The slash added to the base
    // matters: without it "/data/frames-old/x" would count as lying inside "/data/frames".
    const fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return error(404, "no such frame");
    const fs::path file = fs::weakly_canonical(root / parts[3] / parts[4] / parts[5], ec);
    // The segments are plain names, and a link inside the folder that leads
    // out of it is refused too.
    if (ec || file.string().rfind(base.string() + "/", 0) != 0) return error(404, "no such frame");
    // Folders and special files are refused, and so are files above 64 MiB, because the whole file
    // is read into memory. All of these give the same 404 as a missing frame.
    if (!fs::is_regular_file(file, ec) || ec) return error(404, "no such frame");
    const auto size = fs::file_size(file, ec);
    if (ec || size > 64u * 1024 * 1024) return error(404, "no such frame");
    std::ifstream in(file, std::ios::binary);
    Response r;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::string ext = file.extension().string();
    // The type follows the file extension alone. Anything not listed is sent as plain bytes, and
    // the nosniff header from handle() keeps a browser from guessing otherwise.
    r.content_type = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg"
                     : ext == ".png"                 ? "image/png"
                     : ext == ".bmp"                 ? "image/bmp"
                                                     : "application/octet-stream";
    return r;
}

// Collects the values at the moment of the request and leaves the text format to
// prometheus_text(). They are read one after another, so they may differ slightly if work goes on
// in between.
Response Api::metrics() {
    MetricsInput in;
    in.site = site_.counters();
    for (const auto &t : site_.terminals()) (t.online ? in.online : in.offline)++;
    // The link counters are optional; without the callback link_drops keeps its default value.
    if (settings_.link_counters) in.link_drops = settings_.link_counters();
    in.upload_bytes = jobs_.bytes_sent();
    // Index 1 to 5 is the first digit of the status. handle() counts an answer only after it is
    // built, so this one appears in the next reading.
    for (int i = 1; i <= 5; ++i) in.responses[i] = responses_[i].load(std::memory_order_relaxed);
    Response r;
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = prometheus_text(in);
    return r;
}

}  // namespace nuv::collect::http
