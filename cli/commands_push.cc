// What terminals push: attendance records and frames (pictures).
#include <filesystem>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "NUV_link_api.h"
#include "cli.h"
#include "validate.h"

#if !defined(_WIN32)
#include <unistd.h>
#else
#include <process.h>
#define getpid _getpid
#endif

namespace tessel_cli {
namespace {

namespace fs = std::filesystem;

// A record line with what can be read from it beside the raw text: the
// comma-separated fields and, when they have the usual shape
// "user,yyyy-mm-dd hh:mm:ss,in|out,...", the user, time and direction.
Json record_json(int32_t dev, int32_t type, const std::string &line) {
    Json j{{"dev_id", dev}, {"type", type}};
    put_text(j, "line", line);
    Json fields = Json::array();
    size_t start = 0;
    std::vector<std::string> parts;
    for (;;) {
        size_t comma = line.find(',', start);
        parts.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (const auto &p : parts) {
        Json one;
        put_text(one, "f", p);
        fields.push_back(one["f"]);
    }
    if (valid_utf8(line)) j["fields"] = fields;
    if (!parts.empty()) {
        if (auto user = parse_number(parts[0], 0, INT64_MAX / 2)) j["user"] = *user;
    }
    if (parts.size() > 1 && parse_clock_text(parts[1])) j["time"] = parts[1];
    if (parts.size() > 2 && (parts[2] == "in" || parts[2] == "out")) j["direction"] = parts[2];
    return j;
}

// A list written out item by item, so each item is on standard output before
// what follows it (a record's acknowledgement) happens. In JSON one array;
// when the run ends early its last element is the error object. --follow
// writes one JSON value per line instead: a stream that has no end.
class ItemStream {
public:
    ItemStream(Context &ctx, bool lines) : ctx_(ctx), lines_(lines) {}
    void item(const Json &j, const std::string &text) {
        if (!ctx_.out.json()) {
            std::printf("%s\n", text.c_str());
        } else if (lines_) {
            std::printf("%s\n", json_dump(j).c_str());
        } else {
            std::printf("%s%s", count_ ? ",\n" : "[\n", json_dump(j).c_str());
        }
        std::fflush(stdout);
        ++count_;
    }
    // Ends the list; status and message describe an early end (status 0: none).
    int finish(int status, const std::string &message, const Json &result = nullptr) {
        if (ctx_.out.json()) {
            if (status != kExitOk) {
                Json e{{"ok", false}, {"exit", status}, {"error", exit_kind(status)}, {"result", result}};
                put_text(e, "message", message);
                if (lines_) std::printf("%s\n", json_dump(e).c_str());
                else std::printf("%s%s", count_ ? ",\n" : "[\n", json_dump(e).c_str());
            }
            if (!lines_) std::printf("%s", count_ || status != kExitOk ? "\n]\n" : "[]\n");
        } else if (status != kExitOk) {
            std::fflush(stdout);
            std::fprintf(stderr, "tessel: %s\n", message.c_str());
        }
        std::fflush(stdout);
        return status;
    }
    int64_t count() const { return count_; }

private:
    Context &ctx_;
    bool lines_;
    int64_t count_ = 0;
};

std::string stop_message(const std::string &what) {
    return what + ": interrupted by " + (stop_status() == kExitInterrupt ? "SIGINT" : "SIGTERM");
}

// The next free name for frame n of dev in dir: an existing file is never replaced.
fs::path frame_path(const fs::path &dir, int32_t dev, int64_t &n) {
    std::error_code ec;
    for (;; ++n) {
        fs::path p = dir / ("frame_" + std::to_string(dev) + "_" + std::to_string(n) + ".jpg");
        if (!fs::exists(p, ec)) return p;
    }
}

struct RecordsArgs {
    bool follow = false, ack = false;
    std::string count;
};

// -1 when no --count was given; empty, after a usage error, when it is bad.
std::optional<int64_t> count_option(Context &ctx, const std::string &text) {
    if (text.empty()) return -1;
    auto v = parse_number(text, 1, INT32_MAX);
    if (!v) {
        usage_error(ctx, "--count wants a whole number 1.." + std::to_string(INT32_MAX) + ", not " + text);
        return std::nullopt;
    }
    return *v;
}

// The record lines of one device that are waiting now, or -3 when the
// library refuses to hand them out.
int32_t take_records(ItemStream &items, int32_t dev, int64_t count, bool ack) {
    // A record comes out line by line; in ack mode a line is handed
    // out again until it is confirmed.
    int32_t type = 0, r = 0;
    char line[TESSEL_REPLY_TEXT_SIZE + 3] = {};
    while (items.count() != count && (r = Tessel_get_record(dev, &type, line, 0)) == 0) {
        items.item(record_json(dev, type, line), std::to_string(dev) + " " + line);
        // Acknowledged only after the line is out, so a crash here
        // loses nothing: the terminal repeats what was not confirmed.
        if (ack) Tessel_record_ack(dev);
    }
    return r;
}

int short_count(ItemStream &items, Context &ctx, const char *what, int64_t count) {
    return items.finish(kExitTimeout, std::string(what) + ": " + std::to_string(items.count()) + " of " +
                                          std::to_string(count) + " arrived within the time-out (--timeout " +
                                          std::to_string(ctx.opt.timeout) + " ms)");
}

int run_records(Context &ctx, const RecordsArgs &a) {
    auto count = count_option(ctx, a.count);
    if (!count) return kExitUsage;
    if (a.follow && *count > 0) return usage_error(ctx, "--follow and --count exclude each other");
    if (int s = begin(ctx, Terminal::kOptional)) return s;
    Tessel_record_mode(a.ack ? 1 : 0);
    install_stop_handlers(ctx);
    ItemStream items(ctx, a.follow);
    // Waits in short slices so an interrupt ends the loop promptly.
    const int32_t slice = std::min<int32_t>(ctx.opt.timeout, 100);
    int64_t idle_ms = 0;
    while (!stopped() && items.count() != *count) {
        int32_t dev = 0;
        if (Tessel_select_record(&dev, slice) != 0) {
            idle_ms += slice;
            if (!a.follow && idle_ms >= ctx.opt.timeout) break;
            continue;
        }
        idle_ms = 0;
        if (int32_t r = take_records(items, dev, *count, a.ack); r == -3)
            return items.finish(kExitRefused, "taking records: " + explain(Op::kRecord, r), r);
    }
    if (stopped()) return items.finish(stop_status(), stop_message("taking records"));
    if (*count > 0 && items.count() < *count) return short_count(items, ctx, "taking records", *count);
    if (!ctx.out.json()) std::fprintf(stderr, "%lld record line(s)\n", static_cast<long long>(items.count()));
    return items.finish(kExitOk, "");
}

void add_records_command(CLI::App &app, Commands &commands) {
    auto a = std::make_shared<RecordsArgs>();
    CLI::App *c = app.add_subcommand(
        "records", "take attendance records: what arrives until --timeout passes with none (--json: an array)");
    c->add_flag("--follow", a->follow, "until interrupted (--json: one object per line)");
    c->add_flag("--ack-mode", a->ack, "acknowledge each record only after its line is written out");
    c->add_option("--count", a->count, "stop after N; fewer within the time-out is exit 4")->type_name("N");
    commands.push_back({c, [a](Context &ctx) -> int { return run_records(ctx, *a); }});
}

struct FramesArgs {
    std::string dir, count, autosave, for_ms = "10000";
};

int run_autosave(Context &ctx, const FramesArgs &a) {
    if (!a.dir.empty() || !a.count.empty()) return usage_error(ctx, "--autosave takes no DIR or --count");
    auto ms = parse_number(a.for_ms, 0, INT32_MAX);
    if (!ms) return usage_error(ctx, "--for takes milliseconds 0.." + std::to_string(INT32_MAX) + ", not " + a.for_ms);
    if (int s = begin(ctx, Terminal::kOptional)) return s;
    int32_t r = Tessel_autosave_frame(1, a.autosave.c_str());
    if (r != 0)
        return fail(ctx, Op::kFrame, r, "cannot autosave into " + a.autosave + " (at most 215 characters, no other slash)");
    ctx.out.note("saving frames into " + a.autosave + " for " + std::to_string(*ms) + " ms");
    install_stop_handlers(ctx);
    bool whole = sleep_unless_stopped(*ms);
    Tessel_autosave_frame(0, nullptr);
    if (!whole) return interrupted(ctx, "autosave into " + a.autosave + " (frames saved so far are kept)");
    ctx.out.result(Json{{"done", "autosave ended"}}, "autosave ended");
    return kExitOk;
}

// One waiting frame of dev, written under a temporary name and renamed
// when whole. Empty, or the status the list ended with (already written out).
std::optional<int> save_frame(Context &ctx, ItemStream &items, const std::string &dir, int32_t dev, int64_t &n) {
    std::error_code ec;
    fs::path path = frame_path(dir, dev, n);
    fs::path part = path.parent_path() / ("." + path.filename().string() + ".tessel-" + std::to_string(getpid()) + ".part");
    char info[TESSEL_INFO_TEXT_SIZE + 1] = {};
    const std::string part_text = part.string();
    int32_t r = run_blocking(
        ctx, "collecting a frame", [&] { return Tessel_get_frame(dev, info, part_text.c_str(), ctx.opt.timeout); },
        [part] {
            std::error_code e;
            fs::remove(part, e);
        });
    if (r != 0) {
        fs::remove(part, ec);
        return items.finish(exit_status(r), "collecting a frame of dev_id " + std::to_string(dev) + ": " + explain(Op::kFrame, r), r);
    }
    fs::rename(part, path, ec);
    if (ec) return items.finish(kExitFailure, "cannot rename the frame into " + path.string() + ": " + ec.message());
    Json j{{"dev_id", dev}};
    put_text(j, "name", info);
    j["file"] = path.string();
    j["size"] = static_cast<int64_t>(fs::file_size(path, ec));
    items.item(j, std::to_string(dev) + " " + info + " -> " + path.string());
    ++n;
    return std::nullopt;
}

int collect_frames(Context &ctx, const FramesArgs &a) {
    if (a.dir.empty()) return usage_error(ctx, "frames needs DIR (or --autosave DIR)");
    auto count = count_option(ctx, a.count);
    if (!count) return kExitUsage;
    std::error_code ec;
    fs::create_directories(a.dir, ec);
    if (!fs::is_directory(a.dir, ec)) return usage_error(ctx, "cannot create the folder " + a.dir);
    if (int s = begin(ctx, Terminal::kOptional)) return s;
    install_stop_handlers(ctx);
    ItemStream items(ctx, false);
    const int32_t slice = std::min<int32_t>(ctx.opt.timeout, 100);
    int64_t idle_ms = 0, n = 1;
    while (!stopped() && items.count() != *count) {
        int32_t dev = 0;
        if (Tessel_select_frame(&dev, slice) != 0) {
            idle_ms += slice;
            if (idle_ms >= ctx.opt.timeout) break;
            continue;
        }
        idle_ms = 0;
        if (std::optional<int> ended = save_frame(ctx, items, a.dir, dev, n)) return *ended;
    }
    if (stopped()) return items.finish(stop_status(), stop_message("collecting frames"));
    if (*count > 0 && items.count() < *count) return short_count(items, ctx, "collecting frames", *count);
    return items.finish(kExitOk, "");
}

void add_frames_command(CLI::App &app, Commands &commands) {
    auto a = std::make_shared<FramesArgs>();
    CLI::App *c = app.add_subcommand(
        "frames", "collect pictures into DIR (what arrives until --timeout passes with none), or autosave them");
    c->add_option("DIR", a->dir, "folder for the pictures (created if missing)");
    c->add_option("--count", a->count, "stop after N; fewer within the time-out is exit 4")->type_name("N");
    c->add_option("--autosave", a->autosave, "let the library save every frame into DIR/<dev_id>/...")->type_name("DIR");
    c->add_option("--for", a->for_ms, "how long to autosave (default 10000 ms)")->type_name("MS");
    commands.push_back({c, [a](Context &ctx) -> int {
        return a->autosave.empty() ? collect_frames(ctx, *a) : run_autosave(ctx, *a);
    }});
}

}  // namespace

void add_push_commands(CLI::App &app, Commands &commands) {
    add_records_command(app, commands);
    add_frames_command(app, commands);
}

}  // namespace tessel_cli
