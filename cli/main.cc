// tessel: every operation of the NUV link library from a shell.
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "NUV_link_api.h"
#include "cli.h"

namespace tessel_cli {
namespace {

const char kUsage[] =
    "usage: tessel [options] <command> [arguments]\n"
    "\n"
    "Options (before the command):\n"
    "  --server-ip ADDR     address the link server binds (default 0.0.0.0)\n"
    "  --port N             port the link server binds (default 5010)\n"
    "  --device ADDR        the terminal, by IPv4 address (connects by address)\n"
    "  --id N               the terminal, by dev_id (connects by id)\n"
    "  --dev-port N         the terminal's port (default 3350)\n"
    "  --timeout MS         time-out of each request (default 3000)\n"
    "  --json               one JSON object per result on standard output\n"
    "  --key-file FILE      file holding the link key (32 upper-case hex digits)\n"
    "  --agent-key-file F   file holding the agent key\n"
    "  -h, --help           this text\n"
    "\n"
    "Keys are never taken from the command line, where every user of the machine\n"
    "can read them: set NUV_LINK_KEY / NUV_LINK_AGENT_KEY, or use the key files.\n"
    "\n"
    "Commands:\n"
    "  search [MS]                  find terminals on the network (default 2000 ms)\n"
    "  status [--ask]               device info and remaining counts (--ask: ask the terminal)\n"
    "  wait-online [MS]             wait for a terminal to link by itself\n"
    "  devices [--wait MS]          online and offline terminals after waiting for links\n"
    "  cmd TEXT                     send a command\n"
    "  cmd-ret TEXT                 send a command and print its answer\n"
    "  lock | unlock                lock or unlock the terminal\n"
    "  time set TEXT|now            set the terminal's clock (yyyy-mm-dd hh:mm:ss)\n"
    "  set-ip IP MASK GATEWAY       set the terminal's address (it need not be linked)\n"
    "  ls DIR                       list a device directory\n"
    "  mkdir DIR | rm PATH | mv OLD NEW\n"
    "  get DEVPATH LOCAL            download a file\n"
    "  put LOCAL DEVPATH            upload a file\n"
    "  update IMAGE [--wait MS]     firmware update; waits (default 120000 ms) until the\n"
    "                               terminal has pulled the whole image\n"
    "  doc att|rule|note|access FILE   send a document\n"
    "  photo send USER FILE | photo rm USER\n"
    "  finger send USER INDEX FILE | finger rm USER INDEX\n"
    "  records [--follow] [--ack-mode] [--count N]   take attendance records\n"
    "                               (--follow: until interrupted; --ack-mode: acknowledge\n"
    "                               each record after its line is written out)\n"
    "  frames DIR [--count N] | frames --autosave DIR [--for MS]   collect pictures\n"
    "  demo                         a guided tour against an embedded virtual terminal\n"
    "\n"
    "Exit status: 0 ok, 2 bad arguments, 3 no such terminal, 4 no answer in time,\n"
    "5 refused, 6 not allowed now, 7 the library could not start, 1 other.\n";

bool parse_int(const std::string &s, int64_t lo, int64_t hi, int64_t &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool read_key_file(const std::string &path, std::string &out, std::string &err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot read key file " + path;
        return false;
    }
    std::getline(in, out);
    while (!out.empty() && (out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return true;
}

bool valid_key(const std::string &k) {
    if (k.size() != 32) return false;
    for (char c : k)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

// Set by main_impl once the options are read, before any command runs; read
// by the error printers on the same (main) thread only.
bool g_json_errors = false;

// Set by SIGINT / SIGTERM; the waiting loops of records, frames and devices
// poll it and end cleanly.
std::atomic<bool> g_stop_requested{false};

extern "C" void on_stop_signal(int) { g_stop_requested = true; }

void install_stop_handlers() {
#if defined(_WIN32)
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#else
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#endif
}

bool stop_requested() { return g_stop_requested.load(); }

bool sleep_unless_stopped(int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
    return false;
}

int usage_error(const std::string &message) {
    if (g_json_errors)
        Output(true).emit(Record().flag("ok", false).str("error", "usage").num("status", kExitUsage).str("message", message));
    std::fprintf(stderr, "tessel: %s\n(run 'tessel --help' for usage)\n", message.c_str());
    return kExitUsage;
}

int fail(Context &ctx, Op op, int32_t result, const std::string &what) {
    std::string line = what + ": " + explain(op, result);
    if (ctx.out.json())
        ctx.out.emit(Record().flag("ok", false).str("error", what).num("result", result).str("message", line));
    std::fprintf(stderr, "tessel: %s (result %d)\n", line.c_str(), result);
    return exit_status(result);
}

int start_library(Context &ctx) {
    std::string key, agent, err;
    if (!ctx.opt.key_file.empty()) {
        if (!read_key_file(ctx.opt.key_file, key, err)) return usage_error(err);
    } else if (const char *k = std::getenv("NUV_LINK_KEY")) {
        key = k;
    }
    if (!ctx.opt.agent_key_file.empty()) {
        if (!read_key_file(ctx.opt.agent_key_file, agent, err)) return usage_error(err);
    } else if (const char *a = std::getenv("NUV_LINK_AGENT_KEY")) {
        agent = a;
    }
    if (key.empty()) return usage_error("no link key: set NUV_LINK_KEY or use --key-file");
    // The library reads as many hex pairs as it can and ignores the rest; a
    // typo would silently give another key, so insist on the full form here.
    if (!valid_key(key)) return usage_error("the link key must be 32 upper-case hexadecimal digits");
    if (!agent.empty()) {
        if (!valid_key(agent)) return usage_error("the agent key must be 32 upper-case hexadecimal digits");
        Tessel_set_agent_key(agent.c_str());
    }
    int32_t r = Tessel_init(ctx.opt.server_ip.c_str(), ctx.opt.port, key.c_str());
    if (r != 0) {
        int status = fail(ctx, Op::kInit, r, "starting the library");
        return status == kExitOk ? kExitOk : kExitInit;
    }
    return kExitOk;
}

int connect_terminal(Context &ctx) {
    if (!ctx.opt.device_ip.empty()) {
        int32_t r = Tessel_connect_dev(ctx.opt.device_ip.c_str(), ctx.opt.dev_port, ctx.opt.timeout);
        if (r <= 0) return fail(ctx, Op::kConnect, r, "connecting to " + ctx.opt.device_ip);
        ctx.dev_id = r;
        return kExitOk;
    }
    if (ctx.opt.device_id != 0) {
        int32_t r = Tessel_connect_noip(ctx.opt.device_id, ctx.opt.dev_port, ctx.opt.timeout);
        if (r <= 0) return fail(ctx, Op::kConnectId, r, "connecting to dev_id " + std::to_string(ctx.opt.device_id));
        ctx.dev_id = r;
        return kExitOk;
    }
    return usage_error("this command needs a terminal: --device ADDRESS or --id N");
}

int32_t with_progress(Context &ctx, const std::string &label, int64_t total, int32_t (*fn)(void *), void *arg) {
    const bool draw = isatty(STDERR_FILENO) && !ctx.out.json();
    std::atomic<bool> done{false};
    std::thread bar;
    if (draw) {
        bar = std::thread([&] {
            while (!done.load()) {
                int32_t offset = 0;
                if (Tessel_get_process(ctx.dev_id, &offset) == 0) {
                    if (total > 0) {
                        int pct = static_cast<int>(100 * static_cast<int64_t>(offset) / total);
                        if (pct > 100) pct = 100;
                        int filled = pct * 30 / 100;
                        std::fprintf(stderr, "\r%s [%-30.*s] %3d%% %d/%lld", label.c_str(), filled,
                                     "##############################", pct, offset, static_cast<long long>(total));
                    } else {
                        std::fprintf(stderr, "\r%s %d bytes", label.c_str(), offset);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::fprintf(stderr, "\r\033[K");
        });
    }
    int32_t r = fn(arg);
    done = true;
    if (bar.joinable()) bar.join();
    return r;
}

namespace {

int64_t local_size(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<int64_t>(in.tellg()) : -1;
}

std::string ip_text(uint32_t network_order) {
    const auto *b = reinterpret_cast<const uint8_t *>(&network_order);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

std::string mac_text(const uint8_t *m) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

std::string field_text(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

Record info_record(const DeviceInfo &d) {
    Record r;
    r.num("dev_id", d.dev_id).num("dev_type", d.dev_type).str("ip", ip_text(d.ip)).str("mask", ip_text(d.mask));
    r.str("gateway", ip_text(d.gateway)).num("dev_port", d.dev_port).str("ser_ip", ip_text(d.ser_ip));
    r.num("ser_port", d.ser_port).num("ser_id", d.ser_id).str("mac", mac_text(d.dev_mac));
    r.num("lock_state", d.lock_state).str("firmware", field_text(d.dev_ver, 32));
    r.str("serial", field_text(d.dev_sn, 32));
    std::string t = field_text(d.dev_time, 32);
    if (!t.empty()) r.str("time", t);
    return r;
}

using Handler = std::function<int(Context &)>;

int need_args(Context &ctx, size_t n, const char *form) {
    if (ctx.args.size() != n) return usage_error(std::string("usage: tessel ") + form);
    return kExitOk;
}

int ok_line(Context &ctx, const std::string &what) {
    ctx.out.emit(Record().flag("ok", true).str("done", what));
    return kExitOk;
}

int cmd_search(Context &ctx) {
    int64_t ms = 2000;
    if (ctx.args.size() > 1 || (ctx.args.size() == 1 && !parse_int(ctx.args[0], 0, 600000, ms)))
        return usage_error("usage: tessel search [MS]");
    if (int s = start_library(ctx)) return s;
    int32_t n = Tessel_search_go(static_cast<int32_t>(ms));
    ctx.out.note("found " + std::to_string(n) + " terminal(s)");
    int32_t id = 0, type = 0;
    DeviceInfo info{};
    while (Tessel_search_get(&id, &type, &info) == 0) ctx.out.emit(info_record(info));
    return kExitOk;
}

int cmd_status(Context &ctx) {
    bool ask = !ctx.args.empty() && ctx.args[0] == "--ask";
    if (ctx.args.size() > (ask ? 1u : 0u)) return usage_error("usage: tessel status [--ask]");
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    DeviceInfo info{};
    int32_t r = Tessel_get_online(ctx.dev_id, ask ? 1 : 0, &info, ctx.opt.timeout);
    if (r < 0) return fail(ctx, Op::kStatus, r, "reading the status");
    int32_t records = 0, files = 0;
    Tessel_get_remain(ctx.dev_id, &records, &files);
    Record rec = info_record(info);
    rec.flag("online", r == 1).num("remain_records", records).num("remain_files", files);
    ctx.out.emit(rec);
    return r == 1 ? kExitOk : fail(ctx, Op::kStatus, -2, "the terminal is not online");
}

int cmd_wait_online(Context &ctx) {
    int64_t ms = ctx.opt.timeout;
    if (ctx.args.size() > 1 || (ctx.args.size() == 1 && !parse_int(ctx.args[0], 0, INT32_MAX, ms)))
        return usage_error("usage: tessel wait-online [MS]");
    if (int s = start_library(ctx)) return s;
    int32_t id = 0;
    int32_t r = Tessel_get_wait_online(&id, static_cast<int32_t>(ms));
    if (r != 0) return fail(ctx, Op::kWaitOnline, r, "waiting for a terminal");
    ctx.out.emit(Record().num("dev_id", id).flag("online", true));
    return kExitOk;
}

int cmd_devices(Context &ctx) {
    int64_t ms = 3000;
    if (!ctx.args.empty()) {
        if (ctx.args.size() != 2 || ctx.args[0] != "--wait" || !parse_int(ctx.args[1], 0, INT32_MAX, ms))
            return usage_error("usage: tessel devices [--wait MS]");
    }
    if (int s = start_library(ctx)) return s;
    if (!ctx.opt.device_ip.empty() || ctx.opt.device_id) {
        if (int s = connect_terminal(ctx)) return s;
    }
    install_stop_handlers();
    sleep_unless_stopped(ms);
    for (int mode : {1, 2}) {
        Tessel_select_dev(mode, 1);
        for (int32_t id; (id = Tessel_select_dev(mode, 0)) != 0;)
            ctx.out.emit(Record().num("dev_id", id).flag("online", mode == 1));
    }
    return kExitOk;
}

int cmd_cmd(Context &ctx) {
    if (int s = need_args(ctx, 1, "cmd TEXT")) return s;
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    int32_t r = Tessel_send_cmd(ctx.dev_id, ctx.args[0].c_str(), ctx.opt.timeout);
    if (r != 0) return fail(ctx, Op::kCommand, r, "command");
    return ok_line(ctx, "command accepted");
}

int cmd_cmd_ret(Context &ctx) {
    if (int s = need_args(ctx, 1, "cmd-ret TEXT")) return s;
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    int32_t value = 0;
    char text[TESSEL_REPLY_TEXT_SIZE + 3] = {};
    int32_t r = Tessel_send_cmd_ret(ctx.dev_id, ctx.args[0].c_str(), &value, text, ctx.opt.timeout);
    if (r != 0) return fail(ctx, Op::kCommandReturn, r, "command");
    ctx.out.emit(Record().num("value", value).str("text", text));
    return kExitOk;
}

int cmd_lock(Context &ctx, bool lock) {
    if (int s = need_args(ctx, 0, lock ? "lock" : "unlock")) return s;
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    int32_t r = Tessel_lock_dev(ctx.dev_id, lock ? 1 : 0, ctx.opt.timeout);
    if (r != 0) return fail(ctx, Op::kLock, r, lock ? "lock" : "unlock");
    return ok_line(ctx, lock ? "locked" : "unlocked");
}

int cmd_time(Context &ctx) {
    if (ctx.args.size() != 2 || ctx.args[0] != "set") return usage_error("usage: tessel time set TEXT|now");
    std::string when = ctx.args[1];
    if (when == "now") {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
#if defined(_WIN32)
        localtime_s(&tm, &t);
#else
        localtime_r(&t, &tm);
#endif
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        when = buf;
    }
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    int32_t r = Tessel_set_datatime(ctx.dev_id, when.c_str(), ctx.opt.timeout);
    if (r != 0) return fail(ctx, Op::kClock, r, "setting the clock to " + when);
    return ok_line(ctx, "clock set to " + when);
}

int cmd_set_ip(Context &ctx) {
    if (int s = need_args(ctx, 3, "set-ip IP MASK GATEWAY")) return s;
    if (int s = start_library(ctx)) return s;
    int32_t id = ctx.opt.device_id;
    if (id == 0 && !ctx.opt.device_ip.empty()) {
        if (int s = connect_terminal(ctx)) return s;
        id = ctx.dev_id;
    }
    if (id == 0) return usage_error("set-ip needs the terminal's dev_id: --id N (or --device ADDRESS)");
    int32_t r = Tessel_set_ip(id, ctx.args[0].c_str(), ctx.args[1].c_str(), ctx.args[2].c_str());
    if (r != 0) return fail(ctx, Op::kAddress, r, "setting the address");
    return ok_line(ctx, "address set to " + ctx.args[0]);
}

int cmd_ls(Context &ctx) {
    if (int s = need_args(ctx, 1, "ls DIR")) return s;
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    char entry[TESSEL_INFO_TEXT_SIZE + 1] = {};
    int32_t size = 0;
    // The first call fetches the listing into the library; each next one hands
    // out an entry, and -3 then means "no further entry".
    int32_t r = Tessel_file_getlist(ctx.dev_id, ctx.args[0].c_str(), entry, &size, 0, ctx.opt.timeout);
    if (r != 0) return fail(ctx, Op::kList, r, "listing " + ctx.args[0]);
    int n = 0;
    while (Tessel_file_getlist(ctx.dev_id, ctx.args[0].c_str(), entry, &size, 1, ctx.opt.timeout) == 0) {
        ctx.out.emit(Record().str("path", entry).num("size", size));
        ++n;
    }
    ctx.out.note(std::to_string(n) + " entr" + (n == 1 ? "y" : "ies"));
    return kExitOk;
}

int simple_file_op(Context &ctx, Op op, const char *form, size_t n, const std::function<int32_t()> &call,
                   const std::string &what) {
    if (int s = need_args(ctx, n, form)) return s;
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    int32_t r = call();
    if (r != 0) return fail(ctx, op, r, what);
    return ok_line(ctx, what);
}

struct TransferArgs {
    Context *ctx;
    std::string a, b;
    int32_t kind = 0, user = 0, index = 0;
    int32_t(TESSEL_CALL *send_doc)(int32_t, const char *, int32_t) = nullptr;
};

int transfer(Context &ctx, Op op, const std::string &label, int64_t total, int32_t (*fn)(void *), TransferArgs &a,
             const std::string &what) {
    int32_t r = with_progress(ctx, label, total, fn, &a);
    if (r != 0) return fail(ctx, op, r, what);
    return ok_line(ctx, what);
}

int cmd_get(Context &ctx) {
    if (int s = need_args(ctx, 2, "get DEVPATH LOCAL")) return s;
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    TransferArgs a{&ctx, ctx.args[0], ctx.args[1]};
    return transfer(
        ctx, Op::kDownload, "get", 0,
        [](void *p) {
            auto *t = static_cast<TransferArgs *>(p);
            return Tessel_file_get(t->ctx->dev_id, t->a.c_str(), t->b.c_str(), t->ctx->opt.timeout);
        },
        a, "downloaded " + ctx.args[0] + " to " + ctx.args[1]);
}

int cmd_put(Context &ctx) {
    if (int s = need_args(ctx, 2, "put LOCAL DEVPATH")) return s;
    int64_t size = local_size(ctx.args[0]);
    if (size < 0) return usage_error("cannot read " + ctx.args[0]);
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    TransferArgs a{&ctx, ctx.args[0], ctx.args[1]};
    return transfer(
        ctx, Op::kUpload, "put", size,
        [](void *p) {
            auto *t = static_cast<TransferArgs *>(p);
            return Tessel_file_send(t->ctx->dev_id, t->a.c_str(), t->b.c_str(), t->ctx->opt.timeout);
        },
        a, "uploaded " + ctx.args[0] + " to " + ctx.args[1]);
}

// Tessel_dev_update refuses with -4 while an update is announced or being
// pulled, and otherwise fails to open a path below the (regular) image file
// with -3 without touching anything: a probe of the update state through the
// C interface. No operation reports the pull offset, so the bar shows time.
int32_t wait_for_update(Context &ctx, int64_t size, int64_t wait_ms) {
    const std::string probe = ctx.args[0] + "/.probe";
    const bool draw = isatty(STDERR_FILENO) && !ctx.out.json();
    const auto start = std::chrono::steady_clock::now();
    static const char kSpin[] = "|/-\\";
    for (int turn = 0;; ++turn) {
        int32_t r = Tessel_dev_update(ctx.dev_id, probe.c_str());
        if (r != -4) {
            if (draw) std::fprintf(stderr, "\r\033[K");
            return r == -3 ? 0 : r;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (ms >= wait_ms || stop_requested()) {
            if (draw) std::fprintf(stderr, "\r\033[K");
            return -2;
        }
        if (draw)
            std::fprintf(stderr, "\rupdate %c the terminal is pulling %lld bytes (%lld.%lld s)", kSpin[turn % 4],
                         static_cast<long long>(size), static_cast<long long>(ms / 1000),
                         static_cast<long long>(ms % 1000 / 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int cmd_update(Context &ctx) {
    int64_t wait_ms = 120000;
    if (!(ctx.args.size() == 1 ||
          (ctx.args.size() == 3 && ctx.args[1] == "--wait" && parse_int(ctx.args[2], 1, INT32_MAX, wait_ms))))
        return usage_error("usage: tessel update IMAGE [--wait MS]");
    int64_t size = local_size(ctx.args[0]);
    if (size < 0 || !std::filesystem::is_regular_file(ctx.args[0])) return usage_error("cannot read " + ctx.args[0]);
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    install_stop_handlers();
    int32_t r = Tessel_dev_update(ctx.dev_id, ctx.args[0].c_str());
    if (r != 0) return fail(ctx, Op::kUpdate, r, "firmware update");
    ctx.out.note("firmware announced (" + std::to_string(size) + " bytes); the terminal pulls it now");
    // The library serves the pulls only while this process runs, so stay until
    // the terminal has taken the whole image.
    r = wait_for_update(ctx, size, wait_ms);
    if (r == -2) return fail(ctx, Op::kUpdate, r, "firmware update");
    if (r != 0) return fail(ctx, Op::kUpdate, r, "firmware update");
    return ok_line(ctx, "firmware image " + ctx.args[0] + " taken by the terminal");
}

int cmd_doc(Context &ctx) {
    static const std::map<std::string, int32_t(TESSEL_CALL *)(int32_t, const char *, int32_t)> kinds = {
        {"att", Tessel_send_att_doc}, {"rule", Tessel_send_att_rule},
        {"note", Tessel_send_att_note}, {"access", Tessel_send_access_doc}};
    if (ctx.args.size() != 2 || !kinds.count(ctx.args[0]))
        return usage_error("usage: tessel doc att|rule|note|access FILE");
    int64_t size = local_size(ctx.args[1]);
    if (size < 0) return usage_error("cannot read " + ctx.args[1]);
    if (int s = start_library(ctx)) return s;
    if (int s = connect_terminal(ctx)) return s;
    TransferArgs a{&ctx, ctx.args[1], ""};
    a.send_doc = kinds.at(ctx.args[0]);
    return transfer(
        ctx, Op::kDocument, "doc", size,
        [](void *p) {
            auto *t = static_cast<TransferArgs *>(p);
            return t->send_doc(t->ctx->dev_id, t->a.c_str(), t->ctx->opt.timeout);
        },
        a, "sent " + ctx.args[0] + " document " + ctx.args[1]);
}

int cmd_photo(Context &ctx) {
    int64_t user = 0;
    if (ctx.args.size() == 3 && ctx.args[0] == "send" && parse_int(ctx.args[1], INT32_MIN, INT32_MAX, user)) {
        int64_t size = local_size(ctx.args[2]);
        if (size < 0) return usage_error("cannot read " + ctx.args[2]);
        if (int s = start_library(ctx)) return s;
        if (int s = connect_terminal(ctx)) return s;
        TransferArgs a{&ctx, ctx.args[2], "", 0, static_cast<int32_t>(user)};
        return transfer(
            ctx, Op::kDocument, "photo", size,
            [](void *p) {
                auto *t = static_cast<TransferArgs *>(p);
                return Tessel_send_att_photo(t->ctx->dev_id, t->user, t->a.c_str(), t->ctx->opt.timeout);
            },
            a, "sent the photo of user " + ctx.args[1]);
    }
    if (ctx.args.size() == 2 && ctx.args[0] == "rm" && parse_int(ctx.args[1], INT32_MIN, INT32_MAX, user)) {
        ctx.args.erase(ctx.args.begin());
        return simple_file_op(
            ctx, Op::kDelete, "photo rm USER", 1,
            [&] { return Tessel_delete_att_photo(ctx.dev_id, static_cast<int32_t>(user), ctx.opt.timeout); },
            "deleted the photo of user " + std::to_string(user));
    }
    return usage_error("usage: tessel photo send USER FILE | photo rm USER");
}

int cmd_finger(Context &ctx) {
    int64_t user = 0, index = 0;
    if (ctx.args.size() == 4 && ctx.args[0] == "send" && parse_int(ctx.args[1], INT32_MIN, INT32_MAX, user) &&
        parse_int(ctx.args[2], INT32_MIN, INT32_MAX, index)) {
        int64_t size = local_size(ctx.args[3]);
        if (size < 0) return usage_error("cannot read " + ctx.args[3]);
        if (int s = start_library(ctx)) return s;
        if (int s = connect_terminal(ctx)) return s;
        TransferArgs a{&ctx, ctx.args[3], "", 0, static_cast<int32_t>(user), static_cast<int32_t>(index)};
        return transfer(
            ctx, Op::kDocument, "finger", size,
            [](void *p) {
                auto *t = static_cast<TransferArgs *>(p);
                return Tessel_send_att_finger(t->ctx->dev_id, t->user, t->index, t->a.c_str(), t->ctx->opt.timeout);
            },
            a, "sent finger " + ctx.args[2] + " of user " + ctx.args[1]);
    }
    if (ctx.args.size() == 3 && ctx.args[0] == "rm" && parse_int(ctx.args[1], INT32_MIN, INT32_MAX, user) &&
        parse_int(ctx.args[2], INT32_MIN, INT32_MAX, index)) {
        ctx.args.erase(ctx.args.begin());
        return simple_file_op(
            ctx, Op::kDocument, "finger rm USER INDEX", 2,
            [&] {
                return Tessel_delete_att_finger(ctx.dev_id, static_cast<int32_t>(user), static_cast<int32_t>(index),
                                                ctx.opt.timeout);
            },
            "deleted finger " + std::to_string(index) + " of user " + std::to_string(user));
    }
    return usage_error("usage: tessel finger send USER INDEX FILE | finger rm USER INDEX");
}

int cmd_records(Context &ctx) {
    bool follow = false, ack_mode = false;
    int64_t count = -1;
    for (size_t i = 0; i < ctx.args.size(); ++i) {
        if (ctx.args[i] == "--follow") follow = true;
        else if (ctx.args[i] == "--ack-mode") ack_mode = true;
        else if (ctx.args[i] == "--count" && i + 1 < ctx.args.size() && parse_int(ctx.args[i + 1], 1, INT32_MAX, count)) ++i;
        else return usage_error("usage: tessel records [--follow] [--ack-mode] [--count N]");
    }
    if (int s = start_library(ctx)) return s;
    if (!ctx.opt.device_ip.empty() || ctx.opt.device_id) {
        if (int s = connect_terminal(ctx)) return s;
    }
    Tessel_record_mode(ack_mode ? 1 : 0);
    install_stop_handlers();
    int64_t taken = 0;
    // Waits in short slices so an interrupt ends the loop promptly.
    const int32_t slice = std::min<int32_t>(ctx.opt.timeout, 200);
    int64_t idle_ms = 0;
    while (!stop_requested()) {
        int32_t dev = 0;
        if (Tessel_select_record(&dev, slice) != 0) {
            idle_ms += slice > 0 ? slice : 1;
            if (!follow && idle_ms >= ctx.opt.timeout) break;
            continue;
        }
        idle_ms = 0;
        // A record comes out line by line; in ack mode a line is handed out
        // again until it is confirmed.
        int32_t type = 0, r = 0;
        char line[TESSEL_REPLY_TEXT_SIZE + 3] = {};
        while (taken != count && (r = Tessel_get_record(dev, &type, line, 0)) == 0) {
            ctx.out.emit(Record().num("dev_id", dev).num("type", type).str("line", line));
            // Acknowledge only after the line is out, so a crash here loses
            // nothing: the terminal repeats what was not confirmed.
            if (ack_mode) Tessel_record_ack(dev);
            ++taken;
        }
        if (r == -3) return fail(ctx, Op::kRecord, r, "taking records");
        if (taken == count) break;
    }
    if (!ctx.out.json()) std::fprintf(stderr, "%lld record line(s)\n", static_cast<long long>(taken));
    return kExitOk;
}

int cmd_frames(Context &ctx) {
    if (ctx.args.size() >= 2 && ctx.args[0] == "--autosave") {
        int64_t ms = 10000;
        if (ctx.args.size() == 4 && ctx.args[2] == "--for") {
            if (!parse_int(ctx.args[3], 0, INT32_MAX, ms)) return usage_error("--for takes milliseconds");
        } else if (ctx.args.size() != 2) {
            return usage_error("usage: tessel frames --autosave DIR [--for MS]");
        }
        if (int s = start_library(ctx)) return s;
        if (!ctx.opt.device_ip.empty() || ctx.opt.device_id) {
            if (int s = connect_terminal(ctx)) return s;
        }
        int32_t r = Tessel_autosave_frame(1, ctx.args[1].c_str());
        if (r != 0) return fail(ctx, Op::kFrame, r, "autosave into " + ctx.args[1] + " (at most 215 characters, no other slash)");
        ctx.out.note("saving frames into " + ctx.args[1] + " for " + std::to_string(ms) + " ms");
        install_stop_handlers();
        sleep_unless_stopped(ms);
        Tessel_autosave_frame(0, nullptr);
        return ok_line(ctx, "autosave ended");
    }
    int64_t count = 1;
    if (ctx.args.empty() || (ctx.args.size() == 3 && !(ctx.args[1] == "--count" && parse_int(ctx.args[2], 1, INT32_MAX, count))) ||
        (ctx.args.size() != 1 && ctx.args.size() != 3))
        return usage_error("usage: tessel frames DIR [--count N] | frames --autosave DIR [--for MS]");
    const std::string dir = ctx.args[0];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir)) return usage_error("cannot create the directory " + dir);
    if (int s = start_library(ctx)) return s;
    if (!ctx.opt.device_ip.empty() || ctx.opt.device_id) {
        if (int s = connect_terminal(ctx)) return s;
    }
    for (int64_t n = 0; n < count;) {
        int32_t dev = 0;
        if (Tessel_select_frame(&dev, ctx.opt.timeout) != 0) return fail(ctx, Op::kFrame, -2, "waiting for a frame");
        std::string path = dir + "/frame_" + std::to_string(dev) + "_" + std::to_string(n + 1) + ".jpg";
        char info[TESSEL_INFO_TEXT_SIZE + 1] = {};
        int32_t r = Tessel_get_frame(dev, info, path.c_str(), ctx.opt.timeout);
        if (r != 0) return fail(ctx, Op::kFrame, r, "collecting a frame of dev_id " + std::to_string(dev));
        ctx.out.emit(Record().num("dev_id", dev).str("name", info).str("file", path));
        ++n;
    }
    return kExitOk;
}

const std::map<std::string, Handler> &commands() {
    static const std::map<std::string, Handler> table = {
        {"search", cmd_search},
        {"status", cmd_status},
        {"wait-online", cmd_wait_online},
        {"devices", cmd_devices},
        {"cmd", cmd_cmd},
        {"cmd-ret", cmd_cmd_ret},
        {"lock", [](Context &c) { return cmd_lock(c, true); }},
        {"unlock", [](Context &c) { return cmd_lock(c, false); }},
        {"time", cmd_time},
        {"set-ip", cmd_set_ip},
        {"ls", cmd_ls},
        {"mkdir",
         [](Context &c) {
             return simple_file_op(c, Op::kMkdir, "mkdir DIR", 1,
                                   [&] { return Tessel_file_mkdir(c.dev_id, c.args[0].c_str(), c.opt.timeout); },
                                   "created " + (c.args.empty() ? std::string() : c.args[0]));
         }},
        {"rm",
         [](Context &c) {
             return simple_file_op(c, Op::kDelete, "rm PATH", 1,
                                   [&] { return Tessel_file_delete(c.dev_id, c.args[0].c_str(), c.opt.timeout); },
                                   "deleted " + (c.args.empty() ? std::string() : c.args[0]));
         }},
        {"mv",
         [](Context &c) {
             return simple_file_op(
                 c, Op::kRename, "mv OLD NEW", 2,
                 [&] { return Tessel_file_rename(c.dev_id, c.args[0].c_str(), c.args[1].c_str(), c.opt.timeout); },
                 "renamed");
         }},
        {"get", cmd_get},
        {"put", cmd_put},
        {"update", cmd_update},
        {"doc", cmd_doc},
        {"photo", cmd_photo},
        {"finger", cmd_finger},
        {"records", cmd_records},
        {"frames", cmd_frames},
        {"demo", run_demo},
    };
    return table;
}

}  // namespace

int main_impl(int argc, char **argv) {
    Context ctx;
    int i = 1;
    auto value = [&](const char *name, std::string &out) {
        if (i + 1 >= argc) return false;
        out = argv[++i];
        (void)name;
        return true;
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        std::string v;
        int64_t n = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (a == "--json") {
            ctx.opt.json = true;
            g_json_errors = true;
        } else if (a == "--server-ip") {
            if (!value("--server-ip", ctx.opt.server_ip)) return usage_error("--server-ip needs an address");
        } else if (a == "--port" || a == "--dev-port" || a == "--timeout" || a == "--id") {
            if (!value(a.c_str(), v)) return usage_error(a + " needs a number");
            int64_t lo = a == "--timeout" ? 0 : 1, hi = a == "--timeout" || a == "--id" ? INT32_MAX : 65535;
            if (!parse_int(v, lo, hi, n)) return usage_error(a + ": not a number in " + std::to_string(lo) + ".." + std::to_string(hi) + ": " + v);
            if (a == "--port") ctx.opt.port = static_cast<int>(n);
            if (a == "--dev-port") ctx.opt.dev_port = static_cast<int>(n);
            if (a == "--timeout") ctx.opt.timeout = static_cast<int32_t>(n);
            if (a == "--id") ctx.opt.device_id = static_cast<int32_t>(n);
        } else if (a == "--device") {
            if (!value("--device", ctx.opt.device_ip)) return usage_error("--device needs an IPv4 address");
        } else if (a == "--key-file") {
            if (!value("--key-file", ctx.opt.key_file)) return usage_error("--key-file needs a file");
        } else if (a == "--agent-key-file") {
            if (!value("--agent-key-file", ctx.opt.agent_key_file)) return usage_error("--agent-key-file needs a file");
        } else if (a == "--key" || a == "--agent-key") {
            return usage_error(a + " is not accepted: keys on the command line are visible to every user; set NUV_LINK_KEY or use --key-file");
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string name = argv[i++];
    auto it = commands().find(name);
    if (it == commands().end()) return usage_error("unknown command " + name);
    for (; i < argc; ++i) ctx.args.push_back(argv[i]);
    ctx.out = Output(ctx.opt.json);
    return it->second(ctx);
}

}  // namespace tessel_cli

int main(int argc, char **argv) { return tessel_cli::main_impl(argc, argv); }
