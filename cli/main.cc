// tessel: every operation of the NUV link library from a shell.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "key_text.h"
#include "log_level.h"
#include "validate.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "unknown"
#endif

namespace tessel_cli {
namespace {

const char kKeyNote[] =
    "Keys are never taken from the command line, where every user of the machine\n"
    "can read them: set NUV_LINK_KEY / NUV_LINK_AGENT_KEY, or use the key files.\n";

// A value that is itself an option ("--device --json") is a missing value,
// not an address called "--json".
std::string not_an_option(const std::string &value) {
    // A dash followed by a digit is let through, so "-5" is left to the option's other checks; a
    // lone "-" passes as well.
    if (value.size() > 1 && value[0] == '-' && !(value[1] >= '0' && value[1] <= '9'))
        return "needs a value, but the next argument is the option " + value;
    return {};
}

// The options of the whole tool that take a value, for finding the command
// word in a line CLI11 refused.
const char *const kValueOptions[] = {"--server-ip", "--port",     "--device",         "--id",       "--dev-port",
                                     "--timeout",   "--key-file", "--agent-key-file", "--log-level"};

// The defaults are set before the first add_option because CLI11 copies them into an option when
// it is added. Parsed values land in the fields of o bound here, so o must outlive the parse. A
// check accepts a value by returning an empty string; other text becomes the error.
void add_global_options(CLI::App &app, Options &o) {
    // Given twice, the last one counts, as in most tools.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    const CLI::Validator plain(not_an_option, "", "not an option");
    auto ipv4 = CLI::Validator(
        [](const std::string &v) -> std::string {
            if (auto e = not_an_option(v); !e.empty()) return e;
            return parse_ipv4(v) ? "" : "not an IPv4 address (four numbers 0-255, e.g. 192.168.1.10): " + v;
        },
        "", "ipv4");
    // The bounds are captured by value because the validator runs during the parse, after this
    // helper has returned.
    auto range = [](int64_t lo, int64_t hi) {
        return CLI::Validator(
            [lo, hi](const std::string &v) -> std::string {
                if (parse_number(v, lo, hi)) return "";
                return "wants a whole number " + std::to_string(lo) + ".." + std::to_string(hi) + ", not " + v;
            },
            "", "range");
    };
    app.add_option("--server-ip", o.server_ip, "address the link server binds (default 0.0.0.0)")
        ->type_name("ADDR")->check(ipv4)->group("Options (before or after the command)");
    app.add_option("--port", o.port, "port the link server binds (default 5010)")
        ->type_name("N")->check(range(1, 65535))->group("Options (before or after the command)");
    auto *device = app.add_option("--device", o.device_ip, "the terminal, by IPv4 address")
        ->type_name("ADDR")->check(ipv4)->group("Options (before or after the command)");
    // The range starts at 1 because a device_id of 0 stands for "no --id given" in has_terminal
    // and connect_terminal. It ends at INT32_MAX because connect_terminal casts the value to
    // int32_t.
    auto *id = app.add_option("--id", o.device_id, "the terminal, by dev_id")
        ->type_name("N")->check(range(1, INT32_MAX))->group("Options (before or after the command)");
    // Naming the terminal both ways is refused here; otherwise connect_terminal would use the
    // address, which it tests first, and ignore the id.
    device->excludes(id);
    id->excludes(device);
    app.add_option("--dev-port", o.dev_port, "the terminal's port (default 3350)")
        ->type_name("N")->check(range(1, 65535))->group("Options (before or after the command)");
    app.add_option("--timeout", o.timeout, "time-out of each request in ms (default 3000)")
        ->type_name("MS")->check(range(1, 3600000))->group("Options (before or after the command)");
    app.add_flag("--json", o.json, "results as JSON on standard output, errors included")
        ->group("Options (before or after the command)");
    app.add_option("--key-file", o.key_file, "file holding the link key")
        ->type_name("FILE")->check(plain)->group("Options (before or after the command)");
    app.add_option("--agent-key-file", o.agent_key_file, "file holding the agent key")
        ->type_name("FILE")->check(plain)->group("Options (before or after the command)");
    app.add_option("--log-level", o.log_level, std::string("library messages shown on standard error: ") +
                                                   tessel_tool::kLogLevelChoices + " (default warning)")
        ->type_name("LEVEL")
        ->check(CLI::Validator(
            [](const std::string &v) -> std::string {
                // An unknown level has to be refused here, since start_library falls back to
                // warning without a message.
                return tessel_tool::parse_log_level(v) ? "" : std::string("wants one of ") + tessel_tool::kLogLevelChoices;
            },
            "", "level"))
        ->group("Options (before or after the command)");
}

// The command chosen on the line, "photo send" for a nested one.
std::string command_path(CLI::App &app) {
    std::string path;
    // Goes down one chosen subcommand per turn until nothing is chosen below. get_subcommands()
    // without an argument lists what the parse selected, so this gives a path only after
    // app.parse.
    for (CLI::App *at = &app;;) {
        auto chosen = at->get_subcommands();
        if (chosen.empty()) break;
        at = chosen.front();
        path += (path.empty() ? "" : " ") + at->get_name();
    }
    return path;
}

// The first word that is neither an option nor an option's value: what the
// user meant as the command.
std::string first_word(int argc, char **argv) {
    // "--port 80 foo" yields foo: --port matches the table, so 80 is stepped over too. "--port=80"
    // matches no entry and carries its own value, so only that one word is passed.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // After "--" the next word counts even if it starts with a dash; the bounds test keeps a
        // trailing "--" from reading the null pointer at argv[argc].
        if (a == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (a.empty() || a[0] != '-') return a;
        // A new global option that takes a value needs an entry in this table, or its value would
        // be reported as the command word.
        for (const char *v : kValueOptions)
            if (a == v) ++i;
    }
    return {};
}

// Asks the formatter directly because App::help() passes the request on to the subcommand chosen
// on the line: a bare "tessel help" would then print the help of the help command, not of the
// tool.
std::string help_of(CLI::App &app) {
    return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// Finds the command a parse error belongs to, for the pointer to its help.
std::string command_from_argv(CLI::App &app, int argc, char **argv) {
    // Works from the raw words because the parse did not finish. Each word is looked up below the
    // last match, so "photo send --bad" gives "photo send"; a word that names no subcommand there
    // is skipped by way of the exception.
    std::string path;
    CLI::App *at = &app;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.empty() || a[0] == '-') continue;
        try {
            CLI::App *sub = at->get_subcommand(a);
            path += (path.empty() ? "" : " ") + a;
            at = sub;
        } catch (const CLI::OptionNotFound &) {
        }
    }
    return path;
}

void describe(CLI::App &app) {
    app.set_version_flag("--version", std::string("tessel ") + TESSEL_VERSION);
    // This makes a line without a command a parse error, which parse_error answers with the full
    // help when there are no arguments at all.
    app.require_subcommand(1);
    // Options of the whole tool work after the command as well.
    app.fallthrough();
    app.footer(std::string("\n") + kKeyNote + "\n" + kExitTable +
               "\nRun 'tessel COMMAND --help' (or 'tessel help COMMAND') for a command's own help.");
}

// Before the line is parsed: an error about it must still honour --json.
void take_json_from_argv(Context &ctx, int argc, char **argv) {
    for (int k = 1; k < argc; ++k) ctx.opt.json = ctx.opt.json || std::string(argv[k]) == "--json";
    ctx.out = Output(ctx.opt.json);
}

// Keys on the command line would be visible to every user of the machine.
std::optional<int> refuse_key_arguments(Context &ctx, int argc, char **argv) {
    // Catches both spellings, "--key X" and "--key=X". The prefix test includes the equals sign,
    // so --key-file and --agent-key-file do not match.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--key" || a == "--agent-key" || a.rfind("--key=", 0) == 0 || a.rfind("--agent-key=", 0) == 0) {
            take_json_from_argv(ctx, argc, argv);
            // Cutting at the equals sign keeps the key out of the message: "--key=ab" is reported
            // as "--key". Without one, find returns npos and substr keeps the whole word.
            return usage_error(ctx, a.substr(0, a.find('=')) +
                                        " is not accepted: keys on the command line are visible to every user; set "
                                        "NUV_LINK_KEY or use --key-file");
        }
    }
    return std::nullopt;
}

int parse_error(Context &ctx, CLI::App &app, const CLI::ParseError &e, int argc, char **argv) {
    // ctx.out and ctx.command are set before any report, since usage_error takes the output form
    // from the first and the help pointer from the second.
    take_json_from_argv(ctx, argc, argv);
    ctx.command = command_from_argv(app, argc, argv);
    if (argc == 1) {
        std::fputs(help_of(app).c_str(), stderr);
        return kExitUsage;
    }
    std::string message = e.what();
    // This depends on CLI11's English wording; an error worded differently falls through to the
    // last line and is shown as CLI11 wrote it.
    if (message.find("subcommand is required") != std::string::npos ||
        message.find("not expected") != std::string::npos) {
        // CLI11 words these for itself; say which command word is wrong.
        CLI::App *at = &app;
        if (!ctx.command.empty()) at = app.get_subcommand(ctx.command.substr(0, ctx.command.find(' ')));
        std::string word = first_word(argc, argv);
        if (ctx.command.empty()) return usage_error(ctx, word.empty() ? "no command given" : "unknown command " + word);
        // With an empty filter get_subcommands lists the defined subcommands, not the parsed ones.
        // A command that has some but was given none, such as "photo" alone, is answered with
        // their names; a path with a space is already past that level and keeps CLI11's message.
        if (!at->get_subcommands({}).empty() && ctx.command.find(' ') == std::string::npos) {
            std::string names;
            for (CLI::App *sub : at->get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
            return usage_error(ctx, ctx.command + " wants one of: " + names);
        }
    }
    return usage_error(ctx, message);
}

// Empty when a command is to run; else the exit status (help and version
// were printed, or the line was refused).
std::optional<int> parse_line(Context &ctx, CLI::App &app, int argc, char **argv) {
    // CLI11 signals help and version requests by exceptions derived from ParseError, so their
    // handlers must come before the general one, or --help would end as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);  // the chosen command's help
        return kExitOk;
    } catch (const CLI::CallForAllHelp &) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return kExitOk;
    } catch (const CLI::CallForVersion &) {
        std::printf("tessel %s\n", TESSEL_VERSION);
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        return parse_error(ctx, app, e, argc, argv);
    }
    return std::nullopt;
}

// Each word is looked up below the one before: for "help photo send", photo in app, then send in
// photo. Without words the tool's own help is printed.
int show_help_topic(Context &ctx, CLI::App &app, const std::vector<std::string> &topic) {
    CLI::App *at = &app;
    for (const auto &word : topic) {
        try {
            at = at->get_subcommand(word);
        } catch (const CLI::OptionNotFound &) {
            // ctx.command is "help" by now; clearing it makes the hint name "tessel --help" and
            // not "tessel help --help".
            ctx.command.clear();
            return usage_error(ctx, "no such command: " + word);
        }
    }
    std::fputs(help_of(*at).c_str(), stdout);
    return kExitOk;
}

}  // namespace

int main_impl(int argc, char **argv) {
    Context ctx;
    CLI::App app{"tessel: every operation of the NUV link library from a shell.", "tessel"};
    // The general settings and option defaults must come before the commands, because a CLI11
    // subcommand copies them, fallthrough included, from its parent when it is created.
    describe(app);
    add_global_options(app, ctx.opt);

    Commands commands;
    add_device_commands(app, commands);
    add_file_commands(app, commands);
    add_push_commands(app, commands);
    add_key_commands(app, commands);
    add_demo_command(app, commands);

    std::vector<std::string> help_topic;
    CLI::App *help = app.add_subcommand("help", "this text, or the help of one command");
    help->add_option("COMMAND", help_topic, "a command, e.g. 'get' or 'photo send'");

    if (std::optional<int> refused = refuse_key_arguments(ctx, argc, argv)) return *refused;
    if (std::optional<int> status = parse_line(ctx, app, argc, argv)) return *status;
    // Output holds its own copy of the flag, so it is rebuilt once the parse has filled
    // ctx.opt.json.
    ctx.out = Output(ctx.opt.json);
    ctx.command = command_path(app);

    if (help->parsed()) return show_help_topic(ctx, app, help_topic);
    for (auto &c : commands) {
        // Parents count as parsed along with the command below them, so only the entry with
        // nothing chosen beneath it runs: for "photo send" that is send.
        if (c.app->parsed() && c.app->get_subcommands().empty()) return c.run(ctx);
    }
    return usage_error(ctx, "no command given");
}

}  // namespace tessel_cli

int main(int argc, char **argv) { return tessel_cli::main_impl(argc, argv); }
