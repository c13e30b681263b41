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
    g_stop = true;
}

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
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// --log-level: which of the simulator's own messages reach standard error.
// Set once by main before any terminal starts; read by every thread after.
tessel_tool::LogLevel g_log_level = tessel_tool::LogLevel::kInfo;

void log(tessel_tool::LogLevel level, const std::string &text) {
    if (level > g_log_level) return;
    std::fprintf(stderr, "tessel-sim: %s\n", text.c_str());
}

// A bad argument (exit 2) or a terminal that cannot start (exit 1): always shown.
int fail(const std::string &text, int status = 2) {
    std::fprintf(stderr, "tessel-sim: %s\n", text.c_str());
    return status;
}

// The terminals' keys: the one form tessel accepts too, from a file or the
// environment, with the same wording when a key is unusable. With the site key
// each terminal derives its own; a terminal key file gives one terminal the key
// that `tessel key derive` wrote for it, and the site key is then not needed.
std::string load_keys(const std::string &key_file, const std::string &terminal_key_file,
                      const std::string &agent_key_file, long long count, TerminalSettings &base) {
    if (!terminal_key_file.empty()) {
        if (count != 1) return "--terminal-key-file holds the key of one terminal: use it with --count 1";
        if (!key_file.empty()) return "give --key-file or --terminal-key-file, not both";
        tessel_tool::KeyLoad own = tessel_tool::load_key(terminal_key_file, nullptr, "terminal key");
        if (!own.error.empty()) return own.error;
        base.terminal_key = own.key;
    } else {
        tessel_tool::KeyLoad key = tessel_tool::load_key(key_file, "NUV_LINK_KEY", "link key");
        if (!key.error.empty()) return key.error;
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
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    TerminalSettings base;
    long long count = 1, first_id = 1001, duration = -1;
    std::string serial = "SIM", dir = "tessel-sim-files", trace_path, records_path, commands_path;
    long long generate = 0;
    std::vector<std::string> frames;
    bool use_stdin = false;
    std::string key_file, terminal_key_file, agent_key_file, mac_text, address_text = "127.0.0.2", server_text, faults_text,
                log_level = "info";
    int type = 1, port = 3350, host_timeout = 10000;
    int status_interval = base.timing.status_interval_ms, retry = base.timing.retry_ms,
        record_retry = base.timing.record_retry_ms;

    CLI::App app{"Runs virtual time-attendance terminals that speak the terminal's side of the link protocol,\n"
                 "for developing and testing host applications without hardware.",
                 "tessel-sim"};
    app.set_version_flag("--version", std::string("tessel-sim ") + TESSEL_VERSION);
    app.footer("\nKeys are never taken on the command line, where every user of the machine can read them:\n"
               "NUV_LINK_KEY / NUV_LINK_AGENT_KEY or the key files, " + std::string(tessel_tool::kKeyFormText) +
               ".\n\nExit status: 0 stopped (--duration, SIGINT or SIGTERM), 1 a terminal could not start,\n"
               "2 bad arguments.");
    const CLI::Validator plain(
        [](const std::string &v) -> std::string {
            if (v.size() > 1 && v[0] == '-' && !(v[1] >= '0' && v[1] <= '9'))
                return "needs a value, but the next argument is the option " + v;
            return {};
        },
        "", "not an option");
    const CLI::Validator short_text(
        [](const std::string &v) { return v.size() > 31 ? std::string("holds at most 31 characters") : std::string(); },
        "", "length");
    const CLI::Validator level(
        [](const std::string &v) {
            return tessel_tool::parse_log_level(v) ? std::string()
                                                   : std::string("wants one of ") + tessel_tool::kLogLevelChoices;
        },
        "", "level");
    const char *g = "Terminals (with --count N, ids, addresses and MACs are consecutive)";
    app.add_option("--count", count, "number of terminals (default 1)")->check(CLI::Range(1, 4096))->group(g);
    app.add_option("--dev-id", first_id, "dev_id of the first terminal (default 1001)")
        ->check(CLI::Range(1ll, 0xFFFFFFFFll))->group(g);
    app.add_option("--type", type, "device type 1 or 2 (default 1)")->check(CLI::Range(1, 2))->group(g);
    app.add_option("--serial", serial, "serial number prefix; the dev_id is appended (default SIM)")
        ->check(plain)->group(g);
    app.add_option("--firmware", base.firmware, "firmware version text, at most 31 characters")
        ->check(plain)->check(short_text)->group(g);
    app.add_option("--mac", mac_text, "MAC of the first terminal (default 02:53:49:4D + dev_id)")
        ->type_name("XX:XX:XX:XX:XX:XX")->check(plain)->group(g);
    app.add_option("--address", address_text, "address of the first terminal (default 127.0.0.2); each binds its own")
        ->type_name("IP")->check(plain)->group(g);
    app.add_flag("--listen-any", base.listen_any,
                 "bind 0.0.0.0 instead (one terminal per port), so broadcast searches reach it; it still reports "
                 "--address")
        ->group(g);
    app.add_option("--port", port, "port every terminal listens on (default 3350)")
        ->check(CLI::Range(1, 65535))->group(g);
    app.add_option("--server", server_text, "server the terminals report to; without it they link only when invited")
        ->type_name("IP:PORT")->check(plain)->group(g);
    app.add_option("--key-file", key_file,
                   "file holding the site key (else NUV_LINK_KEY); each terminal derives its own key from it, "
                   "as `tessel key derive` does")
        ->type_name("FILE")->check(plain)->group(g);
    app.add_option("--terminal-key-file", terminal_key_file,
                   "file holding the terminal's own key (from `tessel key derive`) instead; only with --count 1")
        ->type_name("FILE")->check(plain)->group(g);
    app.add_option("--host-timeout", host_timeout, "link again when the host has been silent this long, in ms "
                                                   "(default 10000)")
        ->type_name("MS")->check(CLI::Range(50, 3600000))->group(g);
    app.add_option("--agent-key-file", agent_key_file,
                   "agent key (or NUV_LINK_AGENT_KEY): link only to a server that proves it")
        ->type_name("FILE")->check(plain)->group(g);
    app.add_option("--dir", dir, "sandbox root; terminal files live in DIR/<dev_id> (default ./tessel-sim-files)")
        ->type_name("DIR")->check(plain)->group(g);
    const char *c = "Content";
    app.add_option("--records", records_path, "records to push, one per line (\\n = line feed inside)")
        ->type_name("FILE")->check(plain)->group(c);
    app.add_option("--generate-records", generate, "push N generated attendance records per terminal")
        ->type_name("N")->check(CLI::Range(0, 1000000))->group(c);
    app.add_option("--frame", frames, "push this file as a frame from every terminal (repeatable)")
        ->type_name("FILE")->check(plain)->group(c);
    app.add_option("--commands", commands_path, "user command table, lines \"name=value,text\"")
        ->type_name("FILE")->check(plain)->group(c);
    const char *timing = "Timing and faults";
    app.add_option("--status-interval", status_interval, "status message period in ms (default 3000)")
        ->type_name("MS")->check(CLI::Range(100, 3600000))->group(timing);
    app.add_option("--retry", retry, "resend interval of windows, pulls and status in ms (default 150)")
        ->type_name("MS")->check(CLI::Range(10, 60000))->group(timing);
    app.add_option("--record-retry", record_retry, "resend interval of an unacknowledged record in ms (default 400)")
        ->type_name("MS")->check(CLI::Range(10, 60000))->group(timing);
    app.add_option("--faults", faults_text, "e.g. loss=0.1,dup=0.05,reorder=0.05,delay=20,stall=3,badcheck=0.01,seed=7")
        ->type_name("SPEC")->check(plain)->group(timing);
    app.add_option("--trace", trace_path, "write every message sent and received (\"-\": stderr)")
        ->type_name("FILE")->group(timing);
    app.add_option("--duration", duration, "stop after S seconds (default: run until interrupted)")
        ->type_name("S")->check(CLI::Range(0ll, 31536000ll))->group(timing);
    app.add_flag("--stdin", use_stdin,
                 "read commands from standard input: record DEV_ID TEXT | frame DEV_ID NAME FILE | summary")
        ->group(timing);
    app.add_option("--log-level", log_level,
                   std::string("own messages shown: ") + tessel_tool::kLogLevelChoices + " (default info)")
        ->type_name("LEVEL")->check(level)->group(timing);
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        opt = opt.substr(0, opt.find('='));
        if (opt == "--key" || opt == "--agent-key")
            return fail(opt + " is not accepted: keys on the command line are visible to every user; set " +
                        (opt == "--key" ? "NUV_LINK_KEY or use --key-file" : "NUV_LINK_AGENT_KEY or use --agent-key-file"));
    }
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
    g_log_level = *tessel_tool::parse_log_level(log_level);
    base.device_type = type;
    base.port = static_cast<uint16_t>(port);
    base.timing.status_interval_ms = status_interval;
    base.timing.retry_ms = retry;
    base.timing.record_retry_ms = record_retry;
    bool have_mac = !mac_text.empty();
    if (have_mac && !parse_mac(mac_text, base.mac)) return fail("--mac wants XX:XX:XX:XX:XX:XX, not " + mac_text);
    if (!nuv::sim::parse_ipv4(address_text, base.ip)) return fail("--address: not an IPv4 address: " + address_text);
    if (!server_text.empty()) {
        size_t colon = server_text.rfind(':');
        long long n = 0;
        char *end = nullptr;
        if (colon != std::string::npos) n = std::strtoll(server_text.c_str() + colon + 1, &end, 10);
        if (colon == std::string::npos || !nuv::sim::parse_ipv4(server_text.substr(0, colon), base.server_ip) ||
            colon + 1 == server_text.size() || *end || n < 1 || n > 65535)
            return fail("--server wants IP:PORT, not " + server_text);
        base.server_port = static_cast<uint16_t>(n);
    }
    if (!faults_text.empty()) {
        std::string error;
        if (!base.faults.parse(faults_text, error)) return fail("--faults: " + error);
    }
    base.host_timeout_ms = host_timeout;
    if (std::string error = load_keys(key_file, terminal_key_file, agent_key_file, count, base); !error.empty())
        return fail(error);
    if (base.listen_any && count > 1)
        return fail("--listen-any binds 0.0.0.0, which only one terminal per port can hold: use --count 1");
    if (first_id + count - 1 > 0xFFFFFFFFll) return fail("--dev-id + --count runs past the largest dev_id");
    if (static_cast<uint64_t>(base.ip) + static_cast<uint64_t>(count) - 1 > 0xFFFFFFFFull)
        return fail("--address + --count runs past 255.255.255.255");

    std::string error;
    std::shared_ptr<nuv::sim::Trace> trace;
    if (!trace_path.empty()) {
        trace.reset(nuv::sim::Trace::open(trace_path, error));
        if (!trace) return fail(error);
    }
    auto commands = std::make_shared<nuv::sim::CommandTable>();
    if (!commands_path.empty() && !commands->load(commands_path, error)) return fail(error);
    std::deque<nuv::sim::Record> from_file;
    if (!records_path.empty() && !nuv::sim::load_records(records_path, base.device_type, from_file, error))
        return fail(error);
    std::vector<nuv::sim::Frame> frame_data;
    for (const auto &path : frames) {
        nuv::sim::Frame f;
        if (!read_file(path, f.data)) return fail("cannot read the frame file " + path);
        std::string leaf = path.substr(path.find_last_of('/') + 1);
        f.name = "frame:" + leaf;
        frame_data.push_back(f);
    }

    std::vector<std::unique_ptr<nuv::sim::SimTerminal>> terminals;
    for (long long i = 0; i < count; ++i) {
        TerminalSettings s = base;
        s.dev_id = static_cast<uint32_t>(first_id + i);
        s.ip = base.ip + static_cast<uint32_t>(i);
        s.serial = serial + std::to_string(s.dev_id);
        s.faults.seed = base.faults.seed + static_cast<uint64_t>(i);
        if (!have_mac) s.mac = {0x02, 0x53, 0x49, 0x4D, 0, 0};
        uint32_t low = (static_cast<uint32_t>(s.mac[4]) << 8 | s.mac[5]) +
                       (have_mac ? static_cast<uint32_t>(i) : s.dev_id);
        s.mac[4] = static_cast<uint8_t>(low >> 8);
        s.mac[5] = static_cast<uint8_t>(low);
        s.directory = std::filesystem::path(dir) / std::to_string(s.dev_id);
        auto t = std::make_unique<nuv::sim::SimTerminal>(s, trace, commands);
        if (!t->start(error))
            return fail("terminal " + std::to_string(s.dev_id) + " at " + nuv::sim::format_ipv4(s.ip) + ": " + error,
                        1);
        for (const auto &r : from_file) t->behaviour().add_record(r);
        for (auto &r :
             nuv::sim::generate_records(s.device_type, s.dev_id, static_cast<int>(generate), s.faults.seed))
            t->behaviour().add_record(r);
        for (auto f : frame_data) {
            f.name = "frame:" + std::to_string(s.dev_id) + "/" + f.name.substr(6);
            t->behaviour().add_frame(f);
        }
        terminals.push_back(std::move(t));
    }
    log(tessel_tool::LogLevel::kInfo, std::to_string(count) + " terminal(s) running, dev_id " +
                                          std::to_string(first_id) + ".., address " + nuv::sim::format_ipv4(base.ip) + "..");

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(duration < 0 ? 0 : duration);
    std::thread input;
    if (use_stdin) {
        input = std::thread([&terminals] {
            std::string line;
            while (!g_stop && std::getline(std::cin, line)) {
                char word[16] = {};
                unsigned long id = 0;
                int used = 0;
                if (std::sscanf(line.c_str(), "%15s %n", word, &used) < 1) continue;
                std::string cmd = word, rest = line.substr(static_cast<size_t>(used));
                if (cmd == "summary") {
                    print_summary(terminals);
                    continue;
                }
                if (std::sscanf(rest.c_str(), "%lu %n", &id, &used) < 1) {
                    std::fprintf(stderr,
                                 "tessel-sim: want \"record DEV_ID TEXT\" or \"frame DEV_ID NAME FILE\"\n");
                    continue;
                }
                rest = rest.substr(static_cast<size_t>(used));
                nuv::sim::SimTerminal *target = nullptr;
                for (auto &t : terminals)
                    if (t->behaviour().settings().dev_id == id) target = t.get();
                if (!target) {
                    log(tessel_tool::LogLevel::kWarning, "no terminal " + std::to_string(id));
                } else if (cmd == "record") {
                    target->behaviour().add_record(
                        nuv::sim::make_record(target->behaviour().settings().device_type, rest));
                } else if (cmd == "frame") {
                    size_t space = rest.find(' ');
                    nuv::sim::Frame f;
                    if (space == std::string::npos || !read_file(rest.substr(space + 1), f.data)) {
                        std::fprintf(stderr,
                                     "tessel-sim: want \"frame DEV_ID NAME FILE\" with a readable file\n");
                        continue;
                    }
                    f.name = rest.substr(0, space);
                    target->behaviour().add_frame(f);
                } else {
                    log(tessel_tool::LogLevel::kWarning, "unknown command " + cmd);
                }
            }
        });
        input.detach();  // a blocking read of standard input cannot be interrupted
    }
    while (!g_stop && (duration < 0 || std::chrono::steady_clock::now() < deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_stop = true;
    print_summary(terminals);
    for (auto &t : terminals) t->stop();
    std::fflush(stdout);
    std::_Exit(0);  // the detached reader may still block on standard input
}
