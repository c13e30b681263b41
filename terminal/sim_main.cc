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

#include "terminal/link_terminal.h"

namespace {

using nuv::sim::TerminalSettings;

const char kHelp[] =
    "Usage: tessel-sim [options]\n"
    "Runs virtual time-attendance terminals that speak the terminal's side of the\n"
    "link protocol, for developing and testing host applications without hardware.\n"
    "\n"
    "Terminals (with --count N, ids, addresses and MACs are consecutive):\n"
    "  --count N             number of terminals (1..4096, default 1)\n"
    "  --dev-id ID           dev_id of the first terminal (default 1001)\n"
    "  --type 1|2            device type (default 1)\n"
    "  --serial TEXT         serial number prefix; the dev_id is appended (default SIM)\n"
    "  --firmware TEXT       firmware version text (default \"tessel-sim 1.0\")\n"
    "  --mac XX:XX:XX:XX:XX:XX  MAC of the first terminal (default 02:53:49:4D + dev_id)\n"
    "  --address IP          address of the first terminal (default 127.0.0.2); each\n"
    "                        terminal binds its own address\n"
    "  --listen-any          bind 0.0.0.0 instead (one terminal per port), so\n"
    "                        broadcast searches reach it; it still reports --address\n"
    "  --port N              port every terminal listens on (default 3350)\n"
    "  --server IP:PORT      server the terminals report to; without it they link\n"
    "                        only when the server invites them\n"
    "  --key-file FILE       file holding the site key, up to 32 hex digits; without\n"
    "                        it the key comes from NUV_LINK_KEY; each terminal derives\n"
    "                        its own key from it (as `tessel key derive` does)\n"
    "  --terminal-key-file FILE  file holding the terminal's own key instead (from\n"
    "                        `tessel key derive`); only with --count 1\n"
    "  --host-timeout MS     link again when the host has been silent this long\n"
    "                        (default 10000)\n"
    "  --agent-key-file FILE file holding the agent key (or NUV_LINK_AGENT_KEY): link\n"
    "                        only to a server that proves this agent key\n"
    "                        Keys are never taken on the command line, where every user\n"
    "                        of the machine can read them.\n"
    "  --dir DIR             sandbox root; terminal files live in DIR/<dev_id>\n"
    "                        (default ./tessel-sim-files)\n"
    "\n"
    "Content:\n"
    "  --records FILE        records to push, one per line (\\n = line feed inside)\n"
    "  --generate-records N  push N generated attendance records per terminal\n"
    "  --frame FILE          push this file as a frame from every terminal (repeatable)\n"
    "  --commands FILE       user command table, lines \"name=value,text\"\n"
    "\n"
    "Timing and faults:\n"
    "  --status-interval MS  status message period (default 3000)\n"
    "  --retry MS            resend interval of windows, pulls and status (default 150)\n"
    "  --record-retry MS     resend interval of an unacknowledged record (default 400)\n"
    "  --faults SPEC         e.g. loss=0.1,dup=0.05,reorder=0.05,delay=20,stall=3,\n"
    "                        badcheck=0.01,seed=7 (terminal i uses seed + i)\n"
    "  --trace FILE          write every message sent and received (\"-\": stderr)\n"
    "  --duration S          stop after S seconds (default: run until interrupted)\n"
    "  --stdin               read commands from standard input:\n"
    "                          record DEV_ID TEXT     push a record\n"
    "                          frame DEV_ID NAME FILE push a frame\n"
    "                          summary                print each terminal's state\n"
    "  --help                show this text\n";

std::atomic<bool> g_stop{false};  // set by the signal handler, read by main's wait loop
extern "C" void on_signal(int) {
    g_stop = true;
}

bool parse_number(const char *text, long long min, long long max, long long &out) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (!*text || *end || errno || v < min || v > max) return false;
    out = v;
    return true;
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

// The first line of a key file, without trailing blanks or line end.
bool read_key_file(const std::string &path, std::string &out) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, out);
    while (!out.empty() && (out.back() == '\r' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return true;
}

bool read_file(const std::string &path, nuv::sim::Bytes &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int fail(const std::string &text) {
    std::fprintf(stderr, "tessel-sim: %s\n", text.c_str());
    return 2;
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
    bool have_mac = false, use_stdin = false;
    std::string key_file, agent_key_file, terminal_key_file;
    base.ip = 0x7F000002u;

    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (opt == "--stdin") {
            use_stdin = true;
            continue;
        }
        if (opt == "--listen-any") {
            base.listen_any = true;
            continue;
        }
        if (opt == "--key" || opt == "--agent-key")
            return fail(opt + " is not accepted: the command line is visible to every user of the machine; set " +
                        (opt == "--key" ? "NUV_LINK_KEY or use --key-file" : "NUV_LINK_AGENT_KEY or use --agent-key-file"));
        if (i + 1 >= argc) return fail("option " + opt + " needs a value (see --help)");
        const char *v = argv[++i];
        long long n = 0;
        if (opt == "--count") {
            if (!parse_number(v, 1, 4096, count)) return fail("--count wants 1..4096");
        } else if (opt == "--dev-id") {
            if (!parse_number(v, 1, 0xFFFFFFFFll, first_id)) return fail("--dev-id wants 1..4294967295");
        } else if (opt == "--type") {
            if (!parse_number(v, 1, 2, n)) return fail("--type wants 1 or 2");
            base.device_type = static_cast<int32_t>(n);
        } else if (opt == "--serial") {
            serial = v;
        } else if (opt == "--firmware") {
            if (std::strlen(v) > 31) return fail("--firmware holds at most 31 characters");
            base.firmware = v;
        } else if (opt == "--mac") {
            if (!parse_mac(v, base.mac)) return fail("--mac wants XX:XX:XX:XX:XX:XX");
            have_mac = true;
        } else if (opt == "--address") {
            if (!nuv::sim::parse_ipv4(v, base.ip))
                return fail(std::string("--address: not an IPv4 address: ") + v);
        } else if (opt == "--port") {
            if (!parse_number(v, 1, 65535, n)) return fail("--port wants 1..65535");
            base.port = static_cast<uint16_t>(n);
        } else if (opt == "--server") {
            std::string s = v;
            size_t colon = s.rfind(':');
            if (colon == std::string::npos || !nuv::sim::parse_ipv4(s.substr(0, colon), base.server_ip) ||
                !parse_number(s.c_str() + colon + 1, 1, 65535, n))
                return fail("--server wants IP:PORT");
            base.server_port = static_cast<uint16_t>(n);
        } else if (opt == "--key-file") {
            key_file = v;
        } else if (opt == "--agent-key-file") {
            agent_key_file = v;
        } else if (opt == "--terminal-key-file") {
            terminal_key_file = v;
        } else if (opt == "--host-timeout") {
            if (!parse_number(v, 50, 3600000, n)) return fail("--host-timeout wants 50..3600000 ms");
            base.host_timeout_ms = static_cast<int>(n);
        } else if (opt == "--dir") {
            dir = v;
        } else if (opt == "--records") {
            records_path = v;
        } else if (opt == "--generate-records") {
            if (!parse_number(v, 0, 1000000, generate)) return fail("--generate-records wants 0..1000000");
        } else if (opt == "--frame") {
            frames.push_back(v);
        } else if (opt == "--commands") {
            commands_path = v;
        } else if (opt == "--status-interval") {
            if (!parse_number(v, 100, 3600000, n)) return fail("--status-interval wants 100..3600000 ms");
            base.timing.status_interval_ms = static_cast<int>(n);
        } else if (opt == "--retry") {
            if (!parse_number(v, 10, 60000, n)) return fail("--retry wants 10..60000 ms");
            base.timing.retry_ms = static_cast<int>(n);
        } else if (opt == "--record-retry") {
            if (!parse_number(v, 10, 60000, n)) return fail("--record-retry wants 10..60000 ms");
            base.timing.record_retry_ms = static_cast<int>(n);
        } else if (opt == "--faults") {
            std::string error;
            if (!base.faults.parse(v, error)) return fail("--faults: " + error);
        } else if (opt == "--trace") {
            trace_path = v;
        } else if (opt == "--duration") {
            if (!parse_number(v, 0, 31536000, duration)) return fail("--duration wants seconds");
        } else {
            return fail("unknown option " + opt + " (see --help)");
        }
    }
    std::string key_text, agent_text;
    if (!terminal_key_file.empty()) {
        if (count != 1) return fail("--terminal-key-file holds the key of one terminal: use it with --count 1");
        if (!key_file.empty()) return fail("give --key-file or --terminal-key-file, not both");
        std::string text;
        std::array<uint8_t, 16> t{};
        if (!read_key_file(terminal_key_file, text)) return fail("cannot read the terminal key file " + terminal_key_file);
        if (!nuv::sim::parse_key(text, t)) return fail("the terminal key wants up to 32 hex digits, in pairs");
        base.terminal_key = t;
        key_text = "00";  // the site key is not needed
    } else if (!key_file.empty()) {
        if (!read_key_file(key_file, key_text)) return fail("cannot read the key file " + key_file);
    } else if (const char *k = std::getenv("NUV_LINK_KEY")) {
        key_text = k;
    }
    if (key_text.empty())
        return fail("no link key: set NUV_LINK_KEY or use --key-file (the terminals need the server's key)");
    if (!nuv::sim::parse_key(key_text, base.key)) return fail("the link key wants up to 32 hex digits, in pairs");
    if (!agent_key_file.empty()) {
        if (!read_key_file(agent_key_file, agent_text)) return fail("cannot read the agent key file " + agent_key_file);
    } else if (const char *a = std::getenv("NUV_LINK_AGENT_KEY")) {
        agent_text = a;
    }
    if (!agent_text.empty()) {
        std::array<uint8_t, 16> a{};
        if (!nuv::sim::parse_key(agent_text, a)) return fail("the agent key wants up to 32 hex digits, in pairs");
        base.agent_key = a;
    }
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
            return fail("terminal " + std::to_string(s.dev_id) + " at " + nuv::sim::format_ipv4(s.ip) + ": " +
                        error);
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
    std::fprintf(stderr, "tessel-sim: %lld terminal(s) running, dev_id %lld.., address %s..\n", count,
                 first_id, nuv::sim::format_ipv4(base.ip).c_str());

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
                    std::fprintf(stderr, "tessel-sim: no terminal %lu\n", id);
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
                    std::fprintf(stderr, "tessel-sim: unknown command %s\n", cmd.c_str());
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
