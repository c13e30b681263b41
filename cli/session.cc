// What every command shares: error reports, the library's start with its key
// and log hook, and the connection to the terminal named on the command line.
#include <cstdio>
#include <mutex>
#include <string>

#include "NUV_link_api.h"
#include "cli.h"
#include "key_text.h"
#include "log_level.h"

namespace tessel_cli {

namespace {

// The library's log hook and what it reported. Set up on the main thread
// before Tessel_init; the hook may run on any library thread, so its fields
// are guarded by mutex. Lives for the whole run (main's Context outlives it).
struct LogState {
    std::mutex mutex;
    int32_t level = TESSEL_LOG_WARNING;  // show messages at most this level
    bool quiet = false;                  // collect only (while Tessel_init runs)
    std::string collected;               // error messages since the last take
};
LogState g_log;

void TESSEL_CALL on_library_log(int32_t level, const char *text, void *) {
    std::lock_guard<std::mutex> guard(g_log.mutex);
    if (level <= TESSEL_LOG_ERROR) g_log.collected += (g_log.collected.empty() ? "" : "; ") + std::string(text);
    if (g_log.quiet || level > g_log.level) return;
    std::fprintf(stderr, "tessel: library %s: %s\n", tessel_tool::log_level_name(level), text);
}

}  // namespace

int usage_error(Context &ctx, const std::string &message) {
    std::string help = ctx.command.empty() ? "tessel --help" : "tessel " + ctx.command + " --help";
    if (ctx.out.json()) {
        ctx.out.error(kExitUsage, exit_kind(kExitUsage), message + " (see '" + help + "')");
    } else {
        std::fflush(stdout);
        std::fprintf(stderr, "tessel: %s\n(run '%s' for usage)\n", message.c_str(), help.c_str());
    }
    return kExitUsage;
}

int fail(Context &ctx, Op op, int32_t result, const std::string &what, const std::vector<Json> *partial) {
    int status = exit_status(result);
    if (status == kExitOk) status = kExitFailure;
    ctx.out.error(status, exit_kind(status), what + ": " + explain(op, result) + " (result " + std::to_string(result) + ")",
                  result, partial);
    return status;
}

int fail_local(Context &ctx, int status, const std::string &message, const std::vector<Json> *partial) {
    ctx.out.error(status, exit_kind(status), message, nullptr, partial);
    return status;
}

bool has_terminal(const Context &ctx) { return !ctx.opt.device_ip.empty() || ctx.opt.device_id != 0; }

int start_library(Context &ctx) {
    tessel_tool::KeyLoad key = tessel_tool::load_key(ctx.opt.key_file, "NUV_LINK_KEY", "link key");
    if (!key.error.empty()) return usage_error(ctx, key.error);
    if (!key.present) return usage_error(ctx, "no link key: set NUV_LINK_KEY or use --key-file");
    tessel_tool::KeyLoad agent = tessel_tool::load_key(ctx.opt.agent_key_file, "NUV_LINK_AGENT_KEY", "agent key");
    if (!agent.error.empty()) return usage_error(ctx, agent.error);

    {
        std::lock_guard<std::mutex> guard(g_log.mutex);
        g_log.level = static_cast<int32_t>(tessel_tool::parse_log_level(ctx.opt.log_level).value_or(
            tessel_tool::LogLevel::kWarning));
        g_log.quiet = true;
        g_log.collected.clear();
    }
    Tessel_set_log_hook(&on_library_log, nullptr);
    // The library takes upper-case digits only; both cases are accepted here.
    if (agent.present) Tessel_set_agent_key(tessel_tool::key_hex(agent.key).c_str());
    std::string key_text = tessel_tool::key_hex(key.key);
    key.key.fill(0);
    agent.key.fill(0);
    int32_t r = Tessel_init(ctx.opt.server_ip.c_str(), ctx.opt.port, key_text.c_str());
    std::fill(key_text.begin(), key_text.end(), '0');
    std::string said;
    {
        std::lock_guard<std::mutex> guard(g_log.mutex);
        g_log.quiet = false;
        said.swap(g_log.collected);
    }
    if (r != 0) {
        std::string where = "starting the library on " + ctx.opt.server_ip + ":" + std::to_string(ctx.opt.port);
        std::string message = where + ": " + explain(Op::kInit, r);
        if (!said.empty()) message += " [" + said + "]";
        ctx.out.error(kExitInit, exit_kind(kExitInit), message + " (result " + std::to_string(r) + ")", r);
        return kExitInit;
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
        int32_t r = Tessel_connect_noip(static_cast<int32_t>(ctx.opt.device_id), ctx.opt.dev_port, ctx.opt.timeout);
        if (r <= 0) return fail(ctx, Op::kConnectId, r, "connecting to dev_id " + std::to_string(ctx.opt.device_id));
        ctx.dev_id = r;
        return kExitOk;
    }
    return usage_error(ctx, "this command needs a terminal: --device ADDRESS or --id N");
}

int begin(Context &ctx, Terminal need) {
    if (need == Terminal::kRequired && !has_terminal(ctx))
        return usage_error(ctx, "this command needs a terminal: --device ADDRESS or --id N");
    if (int s = start_library(ctx)) return s;
    if (need != Terminal::kNone && has_terminal(ctx)) return connect_terminal(ctx);
    return kExitOk;
}

}  // namespace tessel_cli
