// tessel-sim: runs one or many virtual terminals on the link protocol.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "key_text.h"
#include "log_level.h"
#include "terminal/link_terminal.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "unknown"
#endif

namespace {

using nuv::sim::TerminalSettings;

std::atomic<bool> g_stop{false};  // set by the signal handler, read by main's wait loop
extern "C" void on_signal(int) {
    // Only the flag is set, because little else is allowed inside a signal handler.
    // wait_for_stop() polls it and main does the actual stopping.
    g_stop = true;
}

// The trailing %c is there to catch extra text: a proper MAC fills six fields and leaves tail
// alone, while one more character makes the count seven and is refused. mac is written only on
// success.
bool parse_mac(const std::string &text, std::array<uint8_t, 6> &mac) {
    unsigned v[6];
    char tail;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

bool read_file(const std::string &path, nuv::sim::Bytes &out) {
    // Binary mode keeps the bytes as they are. An empty file counts as read and leaves out empty.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// --log-level: which of the simulator's own messages reach standard error.
// Set once by main before any terminal starts; read by every thread after.
tessel_tool::LogLevel g_log_level = tessel_tool::LogLevel::kInfo;

void log(tessel_tool::LogLevel level, const std::string &text) {
    // A message is dropped when its level compares greater than the chosen one, so the enumeration
    // has to run from the most important level to the most talkative.
    if (level > g_log_level) return;
    std::fprintf(stderr, "tessel-sim: %s\n", text.c_str());
}

// A bad argument (exit 2) or a terminal that cannot start (exit 1): always shown.
int fail(const std::string &text, int status = 2) {
    // Returning the status lets callers print and leave in one statement, as in "return
    // fail(error)".
    std::fprintf(stderr, "tessel-sim: %s\n", text.c_str());
    return status;
}

// The terminals' keys: the one form tessel accepts too, from a file or the
// environment, with the same wording when a key is unusable. With the site key
// each terminal derives its own; a terminal key file gives one terminal the key
// that `tessel key derive` wrote for it, and the site key is then not needed.
std::string load_keys(const std::string &key_file, const std::string &terminal_key_file,
                      const std::string &agent_key_file, long long count, TerminalSettings &base) {
    // This branch reads the key from the file alone: nullptr stands where the other calls name an
    // environment variable, so NUV_LINK_KEY plays no part here.
    if (!terminal_key_file.empty()) {
        if (count != 1) return "--terminal-key-file holds the key of one terminal: use it with --count 1";
        if (!key_file.empty()) return "give --key-file or --terminal-key-file, not both";
        tessel_tool::KeyLoad own = tessel_tool::load_key(terminal_key_file, nullptr, "terminal key");
        if (!own.error.empty()) return own.error;
        base.terminal_key = own.key;
    } else {
        tessel_tool::KeyLoad key = tessel_tool::load_key(key_file, "NUV_LINK_KEY", "link key");
        if (!key.error.empty()) return key.error;
        // An unusable key and an absent one are told apart: the first carries its own error text,
        // the second gets the message below. For the agent key further down, absence is accepted
        // and base.agent_key keeps its default.
        if (!key.present)
            return "no link key: set NUV_LINK_KEY or use --key-file (the terminals need the server's key)";
        base.key = key.key;
    }
    tessel_tool::KeyLoad agent = tessel_tool::load_key(agent_key_file, "NUV_LINK_AGENT_KEY", "agent key");
    if (!agent.error.empty()) return agent.error;
    if (agent.present) base.agent_key = agent.key;
    return {};
}

void print_summary(const std::vector<std::unique_ptr<nuv::sim::SimTerminal>> &terminals) {
    for (const auto &t : terminals) {
        // The summary is taken once per terminal, so the counters on its line come from one call
        // rather than from separate queries.
        auto s = t->behaviour().summary();
        std::printf(
            "dev %u %s linked=%d clock=\"%s\" lock=%u records held=%d delivered=%llu frames held=%d "
            "delivered=%llu documents=%zu pulls=%zu sent=%llu received=%llu\n",
            t->behaviour().settings().dev_id, nuv::sim::format_ipv4(t->address()).c_str(), t->linked(),
            s.clock.c_str(), s.lock_state, s.records_held,
            static_cast<unsigned long long>(s.records_delivered), s.frames_held,
            static_cast<unsigned long long>(s.frames_delivered), s.documents.size(), s.pulls.size(),
            static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.received));
    }
    // Standard output is buffered when it goes to a pipe or a file; the flush lets a program that
    // sent "summary" on standard input see the lines at once.
    std::fflush(stdout);
}

// Everything the command line sets. Options bind here while parsing; the
// checks afterwards turn them into the settings every terminal starts from.
struct Options {
    // Must stay the first member: status_interval, retry and record_retry below take their
    // defaults from base.timing, and members are initialised in the order they are declared.
    TerminalSettings base;
    // These are wide integers so that sums such as first_id + count can be tested against the
    // 32-bit limit without overflowing. A duration of -1 means no time limit.
    long long count = 1, first_id = 1001, duration = -1;
    std::string serial = "SIM", dir = "tessel-sim-files", trace_path, records_path, commands_path;
    long long generate = 0;
    std::vector<std::string> frames;
    bool use_stdin = false;
    std::string key_file, terminal_key_file, agent_key_file, mac_text, address_text = "127.0.0.2", server_text,
        faults_text, log_level = "info";
    int type = 1, port = 3350, host_timeout = 10000;
    int status_interval = base.timing.status_interval_ms, retry = base.timing.retry_ms,
        record_retry = base.timing.record_retry_ms;
    // Set by apply_options() and read by settings_for(), which numbers the MACs differently when
    // the user gave the first one.
    bool have_mac = false;
};

// Without it a forgotten value silently takes the next option as its text.
CLI::Validator not_an_option() {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error
    // to show; the validators below follow the same convention.
    return CLI::Validator(
        [](const std::string &v) -> std::string {
            // A lone "-" and a dash followed by a digit, such as "-5", still pass as values;
            // "--port" does not.
            if (v.size() > 1 && v[0] == '-' && !(v[1] >= '0' && v[1] <= '9'))
                return "needs a value, but the next argument is the option " + v;
            return {};
        },
        "", "not an option");
}

CLI::Validator short_text() {
    return CLI::Validator(
        [](const std::string &v) { return v.size() > 31 ? std::string("holds at most 31 characters") : std::string(); },
        "", "length");
}

// main dereferences the result of parse_log_level() without testing it and relies on this check.
// The default in Options therefore has to be a valid name as well.
CLI::Validator log_level_name() {
    return CLI::Validator(
        [](const std::string &v) {
            return tessel_tool::parse_log_level(v) ? std::string()
                                                   : std::string("wants one of ") + tessel_tool::kLogLevelChoices;
        },
        "", "level");
}

void describe(CLI::App &app) {
    // CLI11 reports this flag by throwing CallForVersion, which parse_arguments() catches to print
    // the text and end with status 0.
    app.set_version_flag("--version", std::string("tessel-sim ") + TESSEL_VERSION);
    app.footer("\nKeys are never taken on the command line, where every user of the machine can read them:\n"
               "NUV_LINK_KEY / NUV_LINK_AGENT_KEY or the key files, " + std::string(tessel_tool::kKeyFormText) +
               ".\n\nExit status: 0 stopped (--duration, SIGINT or SIGTERM), 1 a terminal could not start,\n"
               "2 bad arguments.");
}

// Options are bound by reference, so o has to outlive the parsing. Only single values are checked
// here; rules that involve two options, such as --listen-any with --count, are left to
// apply_options().
void add_terminal_options(CLI::App &app, Options &o) {
    const CLI::Validator plain = not_an_option();
    const char *g = "Terminals (with --count N, ids, addresses and MACs are consecutive)";
    app.add_option("--count", o.count, "number of terminals (default 1)")->check(CLI::Range(1, 4096))->group(g);
    // The bounds are written as long long to match first_id, and because the upper one does not
    // fit an int. That the last of several ids fits too is checked in apply_options().
    app.add_option("--dev-id", o.first_id, "dev_id of the first terminal (default 1001)")
        ->check(CLI::Range(1ll, 0xFFFFFFFFll))->group(g);
    app.add_option("--type", o.type, "device type 1 or 2 (default 1)")->check(CLI::Range(1, 2))->group(g);
    app.add_option("--serial", o.serial, "serial number prefix; the dev_id is appended (default SIM)")
        ->check(plain)->group(g);
    // Written straight into base, as is --listen-any, so apply_options() has nothing to copy for
    // these two.
    app.add_option("--firmware", o.base.firmware, "firmware version text, at most 31 characters")
        ->check(plain)->check(short_text())->group(g);
    app.add_option("--mac", o.mac_text, "MAC of the first terminal (default 02:53:49:4D + dev_id)")
        ->type_name("XX:XX:XX:XX:XX:XX")->check(plain)->group(g);
    app.add_option("--address", o.address_text, "address of the first terminal (default 127.0.0.2); each binds its own")
        ->type_name("IP")->check(plain)->group(g);
    app.add_flag("--listen-any", o.base.listen_any,
                 "bind 0.0.0.0 instead (one terminal per port), so broadcast searches reach it; it still reports "
                 "--address")
        ->group(g);
    app.add_option("--port", o.port, "port every terminal listens on (default 3350)")
        ->check(CLI::Range(1, 65535))->group(g);
    // Kept as text while parsing; parse_server() splits it later. Left empty, the server fields of
    // base keep their defaults.
    app.add_option("--server", o.server_text, "server the terminals report to; without it they link only when invited")
        ->type_name("IP:PORT")->check(plain)->group(g);
    app.add_option("--key-file", o.key_file,
                   "file holding the site key (else NUV_LINK_KEY); each terminal derives its own key from it, "
                   "as `tessel key derive` does")
        ->type_name("FILE")->check(plain)->group(g);
    app.add_option("--terminal-key-file", o.terminal_key_file,
                   "file holding the terminal's own key (from `tessel key derive`) instead; only with --count 1")
        ->type_name("FILE")->check(plain)->group(g);
    app.add_option("--host-timeout", o.host_timeout, "link again when the host has been silent this long, in ms "
                                                     "(default 10000)")
        ->type_name("MS")->check(CLI::Range(50, 3600000))->group(g);
    app.add_option("--agent-key-file", o.agent_key_file,
                   "agent key (or NUV_LINK_AGENT_KEY): link only to a server that proves it")
        ->type_name("FILE")->check(plain)->group(g);
    app.add_option("--dir", o.dir, "sandbox root; terminal files live in DIR/<dev_id> (default ./tessel-sim-files)")
        ->type_name("DIR")->check(plain)->group(g);
}

// File names are only collected here. load_content() opens the files after all settings have been
// checked.
void add_content_options(CLI::App &app, Options &o) {
    const CLI::Validator plain = not_an_option();
    const char *c = "Content";
    app.add_option("--records", o.records_path, "records to push, one per line (\\n = line feed inside)")
        ->type_name("FILE")->check(plain)->group(c);
    // The number is per terminal: --count 10 with 100 records makes 1000 in total. The upper bound
    // also keeps the later cast to int exact.
    app.add_option("--generate-records", o.generate, "push N generated attendance records per terminal")
        ->type_name("N")->check(CLI::Range(0, 1000000))->group(c);
    // Values gather in a vector, so "--frame a --frame b" pushes both files, in that order.
    app.add_option("--frame", o.frames, "push this file as a frame from every terminal (repeatable)")
        ->type_name("FILE")->check(plain)->group(c);
    app.add_option("--commands", o.commands_path, "user command table, lines \"name=value,text\"")
        ->type_name("FILE")->check(plain)->group(c);
}

void add_timing_options(CLI::App &app, Options &o) {
    const CLI::Validator plain = not_an_option();
    const char *timing = "Timing and faults";
    app.add_option("--status-interval", o.status_interval, "status message period in ms (default 3000)")
        ->type_name("MS")->check(CLI::Range(100, 3600000))->group(timing);
    // This becomes the ceiling of the retransmit timers as well as their wait before the first
    // measurement. The smallest value allowed, 10 ms, stays above the default floor of 5 ms.
    app.add_option("--retry", o.retry, "longest wait before a window, pull or status is resent, in ms (default 150; windows and pulls go again after the measured round trip)")
        ->type_name("MS")->check(CLI::Range(10, 60000))->group(timing);
    app.add_option("--record-retry", o.record_retry, "resend interval of an unacknowledged record in ms (default 400)")
        ->type_name("MS")->check(CLI::Range(10, 60000))->group(timing);
    app.add_option("--faults", o.faults_text,
                   "e.g. loss=0.1,dup=0.05,reorder=0.05,delay=20,stall=3,badcheck=0.01,seed=7")
        ->type_name("SPEC")->check(plain)->group(timing);
    app.add_option("--trace", o.trace_path, "write every message sent and received (\"-\": stderr)")
        ->type_name("FILE")->group(timing);
    // Zero is allowed and stops right after the start. The default of -1 lies outside the range a
    // user can give, so it can stand for "no limit".
    app.add_option("--duration", o.duration, "stop after S seconds (default: run until interrupted)")
        ->type_name("S")->check(CLI::Range(0ll, 31536000ll))->group(timing);
    app.add_flag("--stdin", o.use_stdin,
                 "read commands from standard input: record DEV_ID TEXT | frame DEV_ID NAME FILE | summary")
        ->group(timing);
    app.add_option("--log-level", o.log_level,
                   std::string("own messages shown: ") + tessel_tool::kLogLevelChoices + " (default info)")
        ->type_name("LEVEL")->check(log_level_name())->group(timing);
}

// Looked for before parsing, so that the refusal names the safe way instead
// of CLI11's "not expected".
std::string key_argument_error(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // Cutting at "=" catches the form "--key=VALUE" too and keeps the value out of the error
        // message. The comparison is exact, so --key-file is not affected.
        opt = opt.substr(0, opt.find('='));
        if (opt == "--key" || opt == "--agent-key")
            return opt + " is not accepted: keys on the command line are visible to every user; set " +
                   (opt == "--key" ? "NUV_LINK_KEY or use --key-file" : "NUV_LINK_AGENT_KEY or use --agent-key-file");
    }
    return {};
}

// Empty when the program goes on; else the exit status (help and version
// are printed here and end the program successfully).
std::optional<int> parse_arguments(CLI::App &app, int argc, char **argv) {
    // Help and version requests derive from ParseError in CLI11, so their handlers must come
    // first; otherwise both would end as bad arguments with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion &) {
        std::printf("tessel-sim %s\n", TESSEL_VERSION);
        return 0;
    } catch (const CLI::ParseError &e) {
        return fail(std::string(e.what()) + " (see tessel-sim --help)");
    }
    return std::nullopt;
}

// Splits at the last colon and accepts a port from 1 to 65535 with nothing after it: "80x" stops
// at the x and "70000" is out of range. base.server_port is written only when everything fits.
std::string parse_server(const std::string &text, TerminalSettings &base) {
    size_t colon = text.rfind(':');
    long long n = 0;
    char *end = nullptr;
    if (colon != std::string::npos) n = std::strtoll(text.c_str() + colon + 1, &end, 10);
    // The order of the tests matters: without a colon strtoll was not called and end is still
    // null, so the colon has to be tested before *end is read.
    if (colon == std::string::npos || !nuv::sim::parse_ipv4(text.substr(0, colon), base.server_ip) ||
        colon + 1 == text.size() || *end || n < 1 || n > 65535)
        return "--server wants IP:PORT, not " + text;
    base.server_port = static_cast<uint16_t>(n);
    return {};
}

// Fills o.base from the parsed values; the first problem found, else empty.
std::string apply_options(Options &o) {
    // Works in place on o.base, which settings_for() later copies for each terminal, so it must
    // run before load_content() and start_terminals(). The first error ends it and leaves base
    // partly filled, which does no harm because main then exits.
    TerminalSettings &base = o.base;
    base.device_type = o.type;
    // The option's range check has already limited the port to 1..65535, so the narrowing loses
    // nothing.
    base.port = static_cast<uint16_t>(o.port);
    base.timing.status_interval_ms = o.status_interval;
    base.timing.retry_ms = o.retry;
    base.timing.record_retry_ms = o.record_retry;
    o.have_mac = !o.mac_text.empty();
    if (o.have_mac && !parse_mac(o.mac_text, base.mac)) return "--mac wants XX:XX:XX:XX:XX:XX, not " + o.mac_text;
    if (!nuv::sim::parse_ipv4(o.address_text, base.ip)) return "--address: not an IPv4 address: " + o.address_text;
    if (!o.server_text.empty()) {
        if (std::string error = parse_server(o.server_text, base); !error.empty()) return error;
    }
    if (!o.faults_text.empty()) {
        std::string error;
        if (!base.faults.parse(o.faults_text, error)) return "--faults: " + error;
    }
    base.host_timeout_ms = o.host_timeout;
    // Keys come after the options that only need parsing, so a mistyped address or fault list is
    // reported before any key is loaded.
    if (std::string error = load_keys(o.key_file, o.terminal_key_file, o.agent_key_file, o.count, base);
        !error.empty())
        return error;
    if (base.listen_any && o.count > 1)
        return "--listen-any binds 0.0.0.0, which only one terminal per port can hold: use --count 1";
    // The last id is first_id + count - 1: starting at 4294967295, a count of 1 fits and a count
    // of 2 does not.
    if (o.first_id + o.count - 1 > 0xFFFFFFFFll) return "--dev-id + --count runs past the largest dev_id";
    // Both operands are widened first, since a 32-bit sum would wrap round to a small address and
    // pass the test.
    if (static_cast<uint64_t>(base.ip) + static_cast<uint64_t>(o.count) - 1 > 0xFFFFFFFFull)
        return "--address + --count runs past 255.255.255.255";
    return {};
}

// What the terminals share or are given at start, read before any starts so
// that a bad file stops the program before it binds anything.
struct Content {
    // Null when no trace was asked for. The terminals share this one object by pointer, while
    // records and frames are copied to each.
    std::shared_ptr<nuv::sim::Trace> trace;
    // Exists from the start, so terminals get an empty table rather than a null pointer when
    // --commands is not given.
    std::shared_ptr<nuv::sim::CommandTable> commands = std::make_shared<nuv::sim::CommandTable>();
    std::deque<nuv::sim::Record> from_file;
    std::vector<nuv::sim::Frame> frames;
};

// Reads the files named on the command line and returns the first problem, or an empty text.
// Options come in as const: by now they are settled, and only content is filled.
std::string load_content(const Options &o, Content &content) {
    std::string error;
    if (!o.trace_path.empty()) {
        // Trace::open() returns a plain pointer that the shared pointer takes over; null means it
        // failed and error says why.
        content.trace.reset(nuv::sim::Trace::open(o.trace_path, error));
        if (!content.trace) return error;
    }
    if (!o.commands_path.empty() && !content.commands->load(o.commands_path, error)) return error;
    // Records take their kind from the device type, so base.device_type must already have been set
    // by apply_options().
    if (!o.records_path.empty() &&
        !nuv::sim::load_records(o.records_path, o.base.device_type, content.from_file, error))
        return error;
    for (const auto &path : o.frames) {
        nuv::sim::Frame f;
        if (!read_file(path, f.data)) return "cannot read the frame file " + path;
        // Without a slash find_last_of() returns npos, and adding 1 wraps to 0, so the whole path
        // is taken as the name. "dir/a.bin" gives "a.bin".
        std::string leaf = path.substr(path.find_last_of('/') + 1);
        // give_content() cuts this prefix off again by its length of six characters, so the two
        // places have to change together.
        f.name = "frame:" + leaf;
        content.frames.push_back(f);
    }
    return {};
}

// The i-th terminal: consecutive dev_id, address and fault seed; the MAC
// counts on from --mac, or else carries the dev_id.
TerminalSettings settings_for(const Options &o, long long i) {
    TerminalSettings s = o.base;
    s.dev_id = static_cast<uint32_t>(o.first_id + i);
    s.ip = o.base.ip + static_cast<uint32_t>(i);
    s.serial = o.serial + std::to_string(s.dev_id);
    // Each terminal gets its own seed, so their faults and generated records differ, yet a run
    // with the same options uses the same seeds again.
    s.faults.seed = o.base.faults.seed + static_cast<uint64_t>(i);
    if (!o.have_mac) s.mac = {0x02, 0x53, 0x49, 0x4D, 0, 0};
    // Only the last two bytes count on, without a carry into the byte before. Without --mac,
    // dev_id 1001 is 0x03E9 and the address ends in 03:E9; with a given MAC ending in 00:FF, the
    // second terminal ends in 01:00. Beyond 65535 the count starts again at 0.
    uint32_t low = (static_cast<uint32_t>(s.mac[4]) << 8 | s.mac[5]) +
                   (o.have_mac ? static_cast<uint32_t>(i) : s.dev_id);
    s.mac[4] = static_cast<uint8_t>(low >> 8);
    s.mac[5] = static_cast<uint8_t>(low);
    // A directory per dev_id keeps the terminals from writing into each other's files.
    s.directory = std::filesystem::path(o.dir) / std::to_string(s.dev_id);
    return s;
}

// Queues the content of one started terminal: records from the file first, then the generated
// ones, which depend on this terminal's dev_id and seed, then the frames.
void give_content(nuv::sim::SimTerminal &t, const TerminalSettings &s, const Options &o, const Content &content) {
    for (const auto &r : content.from_file) t.behaviour().add_record(r);
    for (auto &r : nuv::sim::generate_records(s.device_type, s.dev_id, static_cast<int>(o.generate), s.faults.seed))
        t.behaviour().add_record(r);
    // Taken by copy because the name changes per terminal: "frame:a.bin" becomes
    // "frame:1001/a.bin" for dev_id 1001, while the shared content stays as loaded.
    for (auto f : content.frames) {
        f.name = "frame:" + std::to_string(s.dev_id) + "/" + f.name.substr(6);
        t.behaviour().add_frame(f);
    }
}

using Terminals = std::vector<std::unique_ptr<nuv::sim::SimTerminal>>;

// Empty when all started; else why the first that failed did not.
std::string start_terminals(const Options &o, const Content &content, nuv::link::TerminalPool *pool,
                            nuv::sim::Ticker *ticker, Terminals &terminals) {
    // Terminals start one after another and the first failure ends the loop. Those already started
    // stay in the vector, which still owns them when main leaves with status 1.
    std::string error;
    for (long long i = 0; i < o.count; ++i) {
        TerminalSettings s = settings_for(o, i);
        // The pool and the ticker are null when there is a single terminal. They are passed as
        // plain pointers and remain owned by main.
        auto t = std::make_unique<nuv::sim::SimTerminal>(s, content.trace, content.commands, pool, ticker);
        if (!t->start(error))
            return "terminal " + std::to_string(s.dev_id) + " at " + nuv::sim::format_ipv4(s.ip) + ": " + error;
        give_content(*t, s, o, content);
        terminals.push_back(std::move(t));
    }
    return {};
}

// Handles one line of standard input by peeling off the command word, then the id, and leaving the
// remainder as text. A bad line is reported on standard error and otherwise ignored, so reading
// goes on.
void input_line(const Terminals &terminals, const std::string &line) {
    char word[16] = {};
    unsigned long id = 0;
    int used = 0;
    // %n stores how far the scan got, including the blanks after the word, and does not count as a
    // field. For "record 1001 hello" used is 7 and rest becomes "1001 hello"; the second scan
    // gives 5 and leaves "hello". A blank line yields no field and is skipped.
    if (std::sscanf(line.c_str(), "%15s %n", word, &used) < 1) return;
    std::string cmd = word, rest = line.substr(static_cast<size_t>(used));
    if (cmd == "summary") {
        print_summary(terminals);
        return;
    }
    if (std::sscanf(rest.c_str(), "%lu %n", &id, &used) < 1) {
        std::fprintf(stderr, "tessel-sim: want \"record DEV_ID TEXT\" or \"frame DEV_ID NAME FILE\"\n");
        return;
    }
    rest = rest.substr(static_cast<size_t>(used));
    nuv::sim::SimTerminal *target = nullptr;
    for (auto &t : terminals)
        if (t->behaviour().settings().dev_id == id) target = t.get();
    if (!target) {
        log(tessel_tool::LogLevel::kWarning, "no terminal " + std::to_string(id));
    } else if (cmd == "record") {
        // The text is taken as typed: a "\n" in it is not turned into a line feed as in a records
        // file, and anything past 1020 bytes is cut.
        target->behaviour().add_record(nuv::sim::make_record(target->behaviour().settings().device_type, rest));
    } else if (cmd == "frame") {
        // The name ends at the first space and the rest is the path, so a path may contain spaces
        // but a name may not.
        size_t space = rest.find(' ');
        nuv::sim::Frame f;
        if (space == std::string::npos || !read_file(rest.substr(space + 1), f.data)) {
            std::fprintf(stderr, "tessel-sim: want \"frame DEV_ID NAME FILE\" with a readable file\n");
            return;
        }
        // The name goes out as given, without the "frame:" prefix and dev_id that frames from
        // --frame receive.
        f.name = rest.substr(0, space);
        target->behaviour().add_frame(f);
    } else {
        log(tessel_tool::LogLevel::kWarning, "unknown command " + cmd);
    }
}

// The thread keeps a reference to main's vector, so that vector must not be changed or destroyed
// while the thread may run. main meets this by ending with _Exit instead of returning.
void read_input(const Terminals &terminals) {
    std::thread input([&terminals] {
        std::string line;
        while (!g_stop && std::getline(std::cin, line)) input_line(terminals, line);
    });
    input.detach();  // a blocking read of standard input cannot be interrupted
}

// Called once the terminals have started; until then a signal has its usual effect and simply ends
// the program without a summary.
void catch_stop_signals() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

// Polls every 50 ms, so a signal is noticed within about that time. The steady clock keeps the
// duration right when the system time is changed.
void wait_for_stop(long long duration) {
    // For a negative duration the deadline is not consulted; the 0 merely gives the expression a
    // valid value.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(duration < 0 ? 0 : duration);
    while (!g_stop && (duration < 0 || std::chrono::steady_clock::now() < deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After a timed stop no signal has set the flag, so it is set here to make the input thread
    // leave its loop after the current line.
    g_stop = true;
}

}  // namespace

// The order goes from cheap to costly: refuse keys on the command line, parse, check the settings,
// read the files, and only then start terminals. Problems up to that point end with status 2 and
// nothing bound; a terminal that cannot start ends with status 1.
int main(int argc, char **argv) {
    Options o;
    CLI::App app{"Runs virtual time-attendance terminals that speak the terminal's side of the link protocol,\n"
                 "for developing and testing host applications without hardware.",
                 "tessel-sim"};
    describe(app);
    add_terminal_options(app, o);
    add_content_options(app, o);
    add_timing_options(app, o);
    if (std::string error = key_argument_error(argc, argv); !error.empty()) return fail(error);
    if (std::optional<int> status = parse_arguments(app, argc, argv)) return *status;
    g_log_level = *tessel_tool::parse_log_level(o.log_level);
    if (std::string error = apply_options(o); !error.empty()) return fail(error);
    Content content;
    if (std::string error = load_content(o, content); !error.empty()) return fail(error);

    // Several terminals share two link threads, which wake only when a
    // datagram comes or a link's timer is due, and one thread for their
    // behaviours' repeats, instead of two threads each.
    std::unique_ptr<nuv::link::TerminalPool> pool;
    std::unique_ptr<nuv::sim::Ticker> ticker;
    if (o.count > 1) {
        pool = std::make_unique<nuv::link::TerminalPool>(2);
        ticker = std::make_unique<nuv::sim::Ticker>(nuv::sim::Behaviour::kTickPeriod);
    }
    // Declared after pool and ticker so that it is destroyed before them when main returns early:
    // the terminals were given plain pointers to both.
    Terminals terminals;
    if (std::string error = start_terminals(o, content, pool.get(), ticker.get(), terminals); !error.empty())
        return fail(error, 1);
    log(tessel_tool::LogLevel::kInfo, std::to_string(o.count) + " terminal(s) running, dev_id " +
                                          std::to_string(o.first_id) + ".., address " +
                                          nuv::sim::format_ipv4(o.base.ip) + "..");

    catch_stop_signals();
    if (o.use_stdin) read_input(terminals);
    wait_for_stop(o.duration);
    // Printed before anything is stopped, so linked= shows the state at the end of the run and not
    // the effect of the shutdown.
    print_summary(terminals);
    if (pool) pool->stop();  // every link at once; each stop() below then only closes its socket
    for (auto &t : terminals) t->stop();
    // _Exit skips the usual flushing of the standard streams and runs no destructors, so output
    // still buffered would be lost without this.
    std::fflush(stdout);
    std::_Exit(0);  // the detached reader may still block on standard input
}
