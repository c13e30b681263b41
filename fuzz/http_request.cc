// The HTTP API's request handling, from whatever arrives: a method, a path,
// a query, headers and a body cut from the input. Whatever it is, the API
// answers with a status, never crashes, serves nothing but /healthz without
// the token, and every JSON answer parses.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collector/http/api.h"

namespace {

using namespace nuv::collect::http;
namespace fs = std::filesystem;

constexpr char kToken[] = "fuzz-token-0123456789";

// Fixed data of one terminal, five records and one frame, so the handlers always have something to
// list. Only the frame's file lives on disk; the destructor does not remove it.
class FuzzSite : public SiteData {
  public:
    explicit FuzzSite(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_ / "1001" / "2026-01-01");
        // Written through the member because dir has been moved from. The temporary stream closes
        // at the end of the statement, so the file is complete before any request.
        std::ofstream(dir_ / "1001" / "2026-01-01" / "door.jpg") << "jpeg";
    }
    std::vector<TerminalView> terminals() override {
        TerminalView t;
        t.dev_id = 1001;
        // 0xff is never valid UTF-8, so a JSON answer that carries this name must cope with it.
        t.name = "door \xff";
        t.online = true;
        return {t};
    }
    std::vector<RecordView> records(const RecordFilter &f) override {
        std::vector<RecordView> out;
        // Pages like a real store: after_id 2 with limit 2 gives ids 3 and 4, and after_id 5 gives
        // none.
        for (int64_t id = f.after_id + 1; id <= 5 && static_cast<int>(out.size()) < f.limit; ++id) {
            RecordView r;
            r.id = id;
            r.dev_id = 1001;
            // Record 3 carries a broken UTF-8 sequence, quotes and a newline, the text most likely
            // to spoil a JSON answer.
            r.raw = id == 3 ? std::string("\xc3\x28,\"x\"\n") : "7,2026-01-01 08:00:00,in";
            out.push_back(r);
        }
        return out;
    }
    std::vector<FrameView> frames(std::optional<uint32_t>, int64_t after_id, int) override {
        if (after_id >= 1) return {};
        FrameView f;
        f.id = 1;
        f.dev_id = 1001;
        // Relative to frames_dir(), and must match the file the constructor writes.
        f.path = "1001/2026-01-01/door.jpg";
        return {f};
    }
    fs::path frames_dir() override { return dir_; }
    SiteCounters counters() override { return {}; }

  private:
    fs::path dir_;
};

// Answers at once and touches nothing: the handlers are what is fuzzed.
class FuzzActions : public TerminalActions {
  public:
    int32_t lock(uint32_t, bool) override { return 0; }
    // The fixed results mix 0 with negative codes, so both success and failure reach the handlers.
    int32_t set_clock(uint32_t, const std::string &) override { return -2; }
    CommandAnswer command(uint32_t, const std::string &t, bool) override { return {0, 1, t}; }
    int32_t send_photo(uint32_t, int32_t, const std::string &) override { return 0; }
    int32_t delete_photo(uint32_t, int32_t) override { return -3; }
    int32_t send_finger(uint32_t, int32_t, int32_t, const std::string &) override { return -4; }
    int32_t delete_finger(uint32_t, int32_t, int32_t) override { return 0; }
    int32_t send_document(uint32_t, DocumentKind, const std::string &) override { return 0; }
    int32_t start_firmware(uint32_t, const std::string &) override { return -4; }
    std::optional<int64_t> transfer_offset(uint32_t) override { return std::nullopt; }
};

// Members are built in declaration order: jobs refers to actions, and api to all the others, so
// api must stay last.
struct World {
    FuzzSite site{fs::temp_directory_path() / "tessel-fuzz-http-frames"};
    FuzzActions actions;
    JobRunner jobs{actions, 4, 1};
    Auth auth{kToken};
    RateLimiter limits{RateSettings{1e9, 1e9, 1e9, 1e9}};
    Api api{site, actions, jobs, auth, limits, ApiSettings{1024, 4096, 100, false, {}}};
};

// Next field up to a NUL (or the end).
std::string_view take(std::string_view &in) {
    // The view shrinks in place, so the order of calls defines the input layout: "ab\0\0c" gives
    // "ab", "", "c", then empty fields.
    const size_t n = in.find('\0');
    std::string_view f = in.substr(0, n);
    in.remove_prefix(n == std::string_view::npos ? in.size() : n + 1);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World *world = new World;  // one for the run; never torn down
    // Two control bytes come first; without this check size - 2 would wrap.
    if (size < 2) return 0;
    static const char *kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "BREW"};
    std::string_view in(reinterpret_cast<const char *>(data) + 2, size - 2);
    Request req;
    req.method = kMethods[data[0] & 7];
    // Bit 3 matters only with bit 1: 0x0B means token, JSON type and no cookie.
    const bool with_token = data[1] & 1, with_type = data[1] & 2, with_cookie = data[1] & 4;
    req.path = "/" + std::string(take(in));
    std::string_view query = take(in);
    // "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y); nothing is percent-decoded here.
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        req.query.emplace_back(std::string(pair.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    }
    std::string_view header = take(in);
    if (!header.empty()) req.headers["authorization"] = std::string(header);
    // Replaces any authorization text taken from the input, whose field is consumed either way.
    if (with_token) req.headers["authorization"] = std::string("Bearer ") + kToken;
    if (with_type) req.headers["content-type"] = (data[1] & 8) ? "application/json" : "application/octet-stream";
    // The field is taken only when the flag is set; otherwise the same bytes stay in the body,
    // NULs included.
    if (with_cookie) req.headers["cookie"] = std::string(take(in));
    req.body = std::string(in);
    req.client = "fuzz";

    const Response r = world->api.handle(req);
    if (r.status < 100 || r.status > 599) __builtin_trap();
    // Compares the final header, so an input that spells out the token itself also counts as
    // authorised.
    const bool authorised = req.headers["authorization"] == std::string("Bearer ") + kToken;
    if (!authorised && req.path != "/healthz" && r.status == 200 && !with_cookie) __builtin_trap();
    // With exceptions off, a failed parse returns a discarded value. Empty bodies are skipped,
    // since empty text is not JSON.
    if (r.content_type == "application/json" && !r.body.empty() &&
        nlohmann::json::parse(r.body, nullptr, false).is_discarded())
        __builtin_trap();
    return 0;
}
