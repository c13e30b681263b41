// Finding terminals, their state, commands, lock, clock and address.
#include <cstring>
#include <ctime>
#include <memory>

#include <CLI/CLI.hpp>

#include "NUV_link_api.h"
#include "cli.h"
#include "validate.h"

namespace tessel_cli {
namespace {

std::string ip_text(uint32_t network_order) {
    const auto *b = reinterpret_cast<const uint8_t *>(&network_order);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// Reads exactly six bytes from m and writes 17 characters and a terminator.
std::string mac_text(const uint8_t *m) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// Copies up to the first zero byte or n bytes, whichever comes first, so a fixed array that is
// full and has no terminator is not read past its end.
std::string field_text(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

// The fields of a DeviceInfo in one fixed order.
Json info_json(const DeviceInfo &d) {
    // The status command prints its text by walking this object, so a field added here appears
    // there as well. The search table picks its columns by key and does not change.
    Json j;
    j["dev_id"] = d.dev_id;
    j["dev_type"] = d.dev_type;
    put_text(j, "serial", field_text(d.dev_sn, sizeof d.dev_sn));
    put_text(j, "firmware", field_text(d.dev_ver, sizeof d.dev_ver));
    j["ip"] = ip_text(d.ip);
    j["mask"] = ip_text(d.mask);
    j["gateway"] = ip_text(d.gateway);
    j["dev_port"] = d.dev_port;
    j["mac"] = mac_text(d.dev_mac);
    j["ser_ip"] = ip_text(d.ser_ip);
    j["ser_port"] = d.ser_port;
    j["ser_id"] = d.ser_id;
    j["lock_state"] = d.lock_state;
    // The only key that may be missing from the object: it is left out when the terminal gave no
    // time.
    std::string t = field_text(d.dev_time, sizeof d.dev_time);
    if (!t.empty()) put_text(j, "time", t);
    return j;
}

// Turns one field into a table cell: "-" for a missing key, a string without its JSON quotes, and
// any other value as json_dump writes it.
std::string shown(const Json &j, const char *key) {
    if (!j.contains(key)) return "-";
    return j[key].is_string() ? j[key].get<std::string>() : json_dump(j[key]);
}

// Reads a wait time from lo up to INT32_MAX, so the cast at the end cannot lose digits. An empty
// result means the usage error has already been reported, and the caller only has to return
// kExitUsage. The result is an optional because 0 is a valid time where lo is 0.
std::optional<int32_t> wait_ms(Context &ctx, const std::string &text, int64_t lo, const char *name) {
    auto v = parse_number(text, lo, INT32_MAX);
    if (!v) {
        usage_error(ctx, std::string(name) + " wants milliseconds " + std::to_string(lo) + ".." +
                             std::to_string(INT32_MAX) + ", not " + text);
        return std::nullopt;
    }
    return static_cast<int32_t>(*v);
}

// Reports success in both shapes: a "done" object for JSON and the same words as plain text.
int ok(Context &ctx, const std::string &done) {
    ctx.out.result(Json{{"done", done}}, done);
    return kExitOk;
}

void add_search_command(CLI::App &app, Commands &commands) {
    // CLI11 keeps a reference to this string and fills it when it parses the arguments, after this
    // function has returned. The copy of the pointer in the lambda keeps it alive until the
    // command runs. The other commands hold their arguments the same way.
    auto ms = std::make_shared<std::string>("2000");
    CLI::App *c = app.add_subcommand("search", "find terminals on the network (a table; --json: an array)");
    c->add_option("MS", *ms, "how long to collect answers (default 2000 ms)");
    commands.push_back({c, [ms](Context &ctx) -> int {
        auto t = wait_ms(ctx, *ms, 1, "search");
        if (!t) return kExitUsage;
        // A nonzero status from begin ends the command with that status; zero lets it go on. The
        // argument is checked first, so a bad one is reported without starting the library.
        if (int s = begin(ctx, Terminal::kNone)) return s;
        run_blocking(ctx, "searching", [&] { return Tessel_search_go(*t); });
        std::vector<Json> found;
        std::vector<std::vector<std::string>> rows;
        int32_t id = 0, type = 0;
        DeviceInfo info{};
        // Each call hands out one collected answer; the first nonzero result ends the list.
        while (Tessel_search_get(&id, &type, &info) == 0) {
            Json j = info_json(info);
            rows.push_back({shown(j, "dev_id"), shown(j, "dev_type"), shown(j, "ip"), shown(j, "dev_port"),
                            shown(j, "mac"), shown(j, "serial"), shown(j, "firmware")});
            found.push_back(std::move(j));
            // Cleared before the next call, so that a field the call leaves alone cannot show the
            // previous terminal's value.
            info = DeviceInfo{};
        }
        // With nothing found the table and its header are left out, and the text is just "0
        // terminal(s) found".
        std::string text = found.empty() ? std::string()
                                         : table({"DEV_ID", "TYPE", "ADDRESS", "PORT", "MAC", "SERIAL", "FIRMWARE"}, rows);
        text += std::to_string(found.size()) + " terminal(s) found\n";
        ctx.out.list(found, text);
        return kExitOk;
    }});
}

void add_status_command(CLI::App &app, Commands &commands) {
    auto ask = std::make_shared<bool>(false);
    CLI::App *c = app.add_subcommand("status", "device info and remaining counts in a fixed order");
    c->add_flag("--ask", *ask, "ask the terminal now (else: what it last reported)");
    commands.push_back({c, [ask](Context &ctx) -> int {
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        DeviceInfo info{};
        // A negative result is a failed call and 1 means online. Anything else means the terminal
        // is known but not online, which is handled further down once its fields have been
        // gathered.
        int32_t r = Tessel_get_online(ctx.dev_id, *ask ? 1 : 0, &info, ctx.opt.timeout);
        if (r < 0) return fail(ctx, Op::kStatus, r, "reading the status of dev_id " + std::to_string(ctx.dev_id));
        int32_t records = 0, files = 0;
        Tessel_get_remain(ctx.dev_id, &records, &files);
        Json j = info_json(info);
        j["online"] = r == 1;
        j["remain_records"] = records;
        j["remain_files"] = files;
        // Tells a JSON reader whether the two remaining counts are fresh. The plain text says the
        // same with a remark behind each count instead.
        j["counts"] = *ask ? "asked" : "last_reported";
        if (r != 1) {
            // A terminal that is not online ends in an error, but its last known fields go along
            // as the partial result.
            std::vector<Json> partial{j};
            return fail_local(ctx, kExitTimeout,
                              "dev_id " + std::to_string(ctx.dev_id) +
                                  " is not online: it sent nothing for too long; check it is powered and reachable",
                              &partial);
        }
        std::string text;
        for (auto it = j.begin(); it != j.end(); ++it) {
            // Skipped here because the remark added to the two counts below already says it.
            if (it.key() == "counts") continue;
            std::string key = it.key(), value = it.value().is_string() ? it.value().get<std::string>() : json_dump(it.value());
            if (!*ask && (key == "remain_records" || key == "remain_files"))
                value += " (as last reported; --ask asks the terminal now)";
            // Values line up after 16 characters: "ip" is 2 plus the colon plus 13 spaces, and
            // "remain_records" is 14 plus the colon plus 1. The min keeps the unsigned subtraction
            // from wrapping for a longer key, which still gets one space.
            text += key + ":" + std::string(15 - std::min<size_t>(14, key.size()), ' ') + value + "\n";
        }
        // Drops the last line's newline. The text cannot be empty here, since info_json sets
        // dev_id and other fields unconditionally.
        text.pop_back();
        ctx.out.result(j, text);
        return kExitOk;
    }});
}

void add_wait_online_command(CLI::App &app, Commands &commands) {
    // Left empty rather than given a default, so that a missing MS can be told apart and replaced
    // by --timeout when the command runs.
    auto ms = std::make_shared<std::string>();
    CLI::App *c = app.add_subcommand("wait-online", "wait for a terminal to link by itself");
    c->add_option("MS", *ms, "how long to wait (default: --timeout)");
    commands.push_back({c, [ms](Context &ctx) -> int {
        int32_t t = ctx.opt.timeout;
        if (!ms->empty()) {
            auto v = wait_ms(ctx, *ms, 1, "wait-online");
            if (!v) return kExitUsage;
            t = *v;
        }
        // No terminal is connected or asked for: which one links is what the command finds out,
        // and the call below writes its id.
        if (int s = begin(ctx, Terminal::kNone)) return s;
        int32_t id = 0;
        int32_t r = run_blocking(ctx, "waiting for a terminal", [&] { return Tessel_get_wait_online(&id, t); });
        if (r != 0) return fail(ctx, Op::kWaitOnline, r, "waiting " + std::to_string(t) + " ms for a terminal");
        ctx.out.result(Json{{"dev_id", id}, {"online", true}}, "dev_id " + std::to_string(id) + " is online");
        return kExitOk;
    }});
}

void add_devices_command(CLI::App &app, Commands &commands) {
    auto ms = std::make_shared<std::string>("3000");
    CLI::App *c = app.add_subcommand("devices", "online and offline terminals after waiting for links (a table)");
    c->add_option("--wait", *ms, "how long to wait for links first (default 3000 ms)")->type_name("MS");
    commands.push_back({c, [ms](Context &ctx) -> int {
        // Zero is accepted here, unlike in search, and goes on to the listing without a pause.
        auto t = wait_ms(ctx, *ms, 0, "--wait");
        if (!t) return kExitUsage;
        if (int s = begin(ctx, Terminal::kOptional)) return s;
        // The wait below is the tool's own and not a blocking library call, so it relies on the
        // stop flag. The handlers must be in place before it starts.
        install_stop_handlers(ctx);
        if (!sleep_unless_stopped(*t)) return interrupted(ctx, "waiting for terminals");
        std::vector<Json> all;
        std::vector<std::vector<std::string>> rows;
        // Mode 1 lists the online terminals and mode 2 the offline ones, so the online ones come
        // first in both outputs.
        for (int mode : {1, 2}) {
            // Called once with 1 before the walk, and its result is not used. The calls with 0
            // that follow hand out one id each until an id of 0 ends the mode.
            Tessel_select_dev(mode, 1);
            for (int32_t id; (id = Tessel_select_dev(mode, 0)) != 0;) {
                all.push_back(Json{{"dev_id", id}, {"online", mode == 1}});
                rows.push_back({std::to_string(id), mode == 1 ? "online" : "offline"});
            }
        }
        std::string text = all.empty() ? std::string() : table({"DEV_ID", "STATE"}, rows);
        text += std::to_string(all.size()) + " terminal(s)\n";
        ctx.out.list(all, text);
        return kExitOk;
    }});
}

void add_cmd_commands(CLI::App &app, Commands &commands) {
    // Registers both commands from one body. The string is made inside the loop, so cmd and
    // cmd-ret each have their own.
    for (bool with_answer : {false, true}) {
        auto line = std::make_shared<std::string>();
        CLI::App *c = app.add_subcommand(with_answer ? "cmd-ret" : "cmd",
                                         with_answer ? "send a command and print its answer (a negative answer is a refusal)"
                                                     : "send a command");
        c->add_option("TEXT", *line, "the command line (quote it when it has spaces)")->required();
        commands.push_back({c, [line, with_answer](Context &ctx) -> int {
            // CLI11's required() still lets an empty quoted argument through, so the lower bound
            // is checked here too. A text of 1025 characters is turned down before any connection
            // is made.
            if (line->empty() || line->size() > 1024)
                return usage_error(ctx, "the command must be 1 to 1024 characters, not " + std::to_string(line->size()));
            if (int s = begin(ctx, Terminal::kRequired)) return s;
            if (!with_answer) {
                int32_t r = Tessel_send_cmd(ctx.dev_id, line->c_str(), ctx.opt.timeout);
                if (r != 0) return fail(ctx, Op::kCommand, r, "command \"" + *line + "\"");
                return ok(ctx, "command accepted");
            }
            int32_t value = 0;
            // Zero-filled and longer than TESSEL_REPLY_TEXT_SIZE, so an answer that fills that
            // size is still followed by a terminator when it is read as a C string below.
            char text[TESSEL_REPLY_TEXT_SIZE + 3] = {};
            int32_t r = Tessel_send_cmd_ret(ctx.dev_id, line->c_str(), &value, text, ctx.opt.timeout);
            if (r != 0) return fail(ctx, Op::kCommandReturn, r, "command \"" + *line + "\"");
            Json j{{"value", value}};
            put_text(j, "text", text);
            // Two results are in play: r says whether the exchange worked, value is what the
            // terminal answered. With r 0 and value -1 the command did arrive but counts as
            // refused, and the answer is passed on as the partial result.
            if (value < 0) {
                std::vector<Json> partial{j};
                return fail_local(ctx, kExitRefused,
                                  "command \"" + *line + "\": the terminal answered " + std::to_string(value) + " (\"" +
                                      text + "\"): a negative answer means it refused or does not know the command",
                                  &partial);
            }
            ctx.out.result(j, "value: " + std::to_string(value) + "\ntext: " + text);
            return kExitOk;
        }});
    }
}

void add_lock_commands(CLI::App &app, Commands &commands) {
    for (bool lock : {true, false}) {
        CLI::App *c = app.add_subcommand(lock ? "lock" : "unlock", lock ? "lock the terminal" : "unlock the terminal");
        // The flag is captured by value, because the loop variable is gone by the time the command
        // runs.
        commands.push_back({c, [lock](Context &ctx) -> int {
            if (int s = begin(ctx, Terminal::kRequired)) return s;
            int32_t r = Tessel_lock_dev(ctx.dev_id, lock ? 1 : 0, ctx.opt.timeout);
            if (r != 0) return fail(ctx, Op::kLock, r, lock ? "locking" : "unlocking");
            return ok(ctx, lock ? "locked" : "unlocked");
        }});
    }
}

void add_time_command(CLI::App &app, Commands &commands) {
    CLI::App *time = app.add_subcommand("time", "the terminal's clock");
    // Without this a bare "time" would parse and do nothing, since only "set" has an entry in
    // commands.
    time->require_subcommand(1);
    auto when = std::make_shared<std::vector<std::string>>();
    CLI::App *c = time->add_subcommand("set", "set the clock: \"yyyy-mm-dd hh:mm:ss\" (quoted), yyyy-mm-dd, or now");
    // Two words are let through on purpose, so that an unquoted date and time reach the check
    // below, which can show the quoted form. With a limit of one, CLI11 would reject the second
    // word with its own message.
    c->add_option("WHEN", *when, "the date and time as one argument, or now")->required()->expected(1, 2);
    commands.push_back({c, [when](Context &ctx) -> int {
        const char *form = "yyyy-mm-dd hh:mm:ss, yyyy-mm-dd hh:mm or yyyy-mm-dd (or with '/'), or now";
        if (when->size() == 2)
            return usage_error(ctx, "the date and the time are one argument: quote them, e.g. tessel time set \"" +
                                        (*when)[0] + " " + (*when)[1] + "\"");
        std::string text = (*when)[0];
        if (text == "now") {
            // "now" is the local time of the computer running the tool, written in the same form a
            // user would type.
            std::time_t t = std::time(nullptr);
            std::tm tm{};
#if defined(_WIN32)
            // The Windows function takes its two arguments in the opposite order from localtime_r.
            localtime_s(&tm, &t);
#else
            localtime_r(&t, &tm);
#endif
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            text = buf;
        } else if (!parse_clock_text(text)) {
            return usage_error(ctx, "not a date: \"" + text + "\"; use " + form +
                                        " (quote a date with a time: \"2024-03-01 08:00:00\")");
        }
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        // A typed date is sent exactly as written; parse_clock_text only decided whether it is
        // acceptable.
        int32_t r = Tessel_set_datatime(ctx.dev_id, text.c_str(), ctx.opt.timeout);
        if (r != 0) return fail(ctx, Op::kClock, r, "setting the clock to " + text);
        return ok(ctx, "clock set to " + text);
    }});
}

void add_set_ip_command(CLI::App &app, Commands &commands) {
    auto ip = std::make_shared<std::string>(), mask = std::make_shared<std::string>(),
         gateway = std::make_shared<std::string>();
    CLI::App *c = app.add_subcommand("set-ip", "set the terminal's address, mask and gateway (it need not be linked)");
    c->add_option("IP", *ip, "the new address")->required();
    c->add_option("MASK", *mask, "the network mask, e.g. 255.255.255.0")->required();
    c->add_option("GATEWAY", *gateway, "the gateway, inside the network")->required();
    commands.push_back({c, [ip, mask, gateway](Context &ctx) -> int {
        // An empty text means the three addresses fit together; otherwise it holds the message to
        // show.
        if (std::string why = check_address_plan(*ip, *mask, *gateway); !why.empty()) return usage_error(ctx, why);
        // Checked here because begin is called with kNone when --id is given and with kRequired
        // otherwise, and the message should name this command's own need.
        if (!has_terminal(ctx)) return usage_error(ctx, "set-ip needs the terminal: --id N or --device ADDRESS");
        // With --id the number is already known, so nothing is connected and the terminal need not
        // be linked. With only --device it must be connected first, because its id is learned that
        // way. When both are given, --id decides.
        if (int s = begin(ctx, ctx.opt.device_id ? Terminal::kNone : Terminal::kRequired)) return s;
        int32_t id = ctx.opt.device_id ? static_cast<int32_t>(ctx.opt.device_id) : ctx.dev_id;
        int32_t r = Tessel_set_ip(id, ip->c_str(), mask->c_str(), gateway->c_str());
        if (r != 0) return fail(ctx, Op::kAddress, r, "setting the address of dev_id " + std::to_string(id));
        return ok(ctx, "address set to " + *ip + " mask " + *mask + " gateway " + *gateway);
    }});
}

}  // namespace

// The order of these calls is the order in which the subcommands appear in the help.
void add_device_commands(CLI::App &app, Commands &commands) {
    add_search_command(app, commands);
    add_status_command(app, commands);
    add_wait_online_command(app, commands);
    add_devices_command(app, commands);
    add_cmd_commands(app, commands);
    add_lock_commands(app, commands);
    add_time_command(app, commands);
    add_set_ip_command(app, commands);
}

}  // namespace tessel_cli
