// tessel-collect: takes every terminal's records into SQLite or PostgreSQL,
// each exactly once, with frames, terminal status and clocks.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <thread>

#include "collector.h"
#include "collector/http/service.h"
#include "demo.h"
#include "log.h"

using namespace nuv::collect;

namespace {

// The HTTP side's token file, as --check-config sees it.
bool read_token_file_for_check(const std::string &path, std::string &error) {
    // An empty path is refused before a file is tried, so the check fails when HTTP is configured
    // without a token file. The messages name the flag even if the path came from the settings
    // file.
    if (path.empty()) {
        error = "--http-token-file: the HTTP API needs a token file";
        return false;
    }
    if (!nuv::collect::http::read_token_file(path, error)) {
        error = "--http-token-file: " + error;
        return false;
    }
    return true;
}

// The return value is meant as main's exit status: 2 for settings that are refused, where a
// failing database, collector or HTTP start gives 1.
int usage_error(const std::string &text) {
    std::fprintf(stderr, "tessel-collect: %s\n", text.c_str());
    return 2;
}

}  // namespace

// Settings are built in layers: defaults, then the TOML file, then flags, then one check of the
// result. The demo and the settings check leave early; otherwise the collector starts first, the
// HTTP side second, and both are stopped in the reverse order.
int main(int argc, char **argv) {
    // SIGUSR1 would end the program before the signal thread exists: held
    // until then (a service manager may send it at any moment).
    sigset_t usr1;
    // A blocked signal stays pending, so a SIGUSR1 sent during start-up is answered once the
    // signal thread waits for it.
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    CLI::App app{"tessel-collect: collects every terminal's records into SQLite or PostgreSQL, each exactly once"};
    std::string config, db, server_ip, key_file, agent_key_file, frames, log_level, time_zone, clock_sync;
    std::vector<std::string> connect, names, zones;
    std::vector<uint32_t> connect_ids;
    // Zero, like an empty string above, stands for a flag that was not given, so the file's value
    // or the default is kept.
    int port = 0, max_drift = 0, clock_interval = 0, batch = 0;
    bool check = false, demo = false;
    int demo_terminals = 4, demo_records = 25;
    app.add_option("--config", config, "TOML settings file (flags below override it)");
    app.add_option("--db", db, "sqlite:PATH (default sqlite:collect.db) or postgresql://...");
    app.add_option("--server-ip", server_ip, "address the link server binds (default 0.0.0.0)");
    app.add_option("--port", port, "port the link server binds (default 5010)");
    app.add_option("--key-file", key_file, "file holding the link key (hex digits); or NUV_LINK_KEY");
    app.add_option("--agent-key-file", agent_key_file, "file holding the agent key");
    app.add_option("--frames", frames, "folder frames are saved under (default frames)");
    app.add_option("--connect", connect, "a terminal to link to, ADDR or ADDR:PORT (repeatable)");
    app.add_option("--connect-id", connect_ids, "a terminal to link to by dev_id (repeatable)");
    app.add_option("--name", names, "a terminal's name, DEV_ID=NAME (repeatable)");
    app.add_option("--time-zone", zones, "site default (local, UTC, +hh:mm) or DEV_ID=ZONE (repeatable)");
    app.add_option("--clock-sync", clock_sync, "on or off: set terminal clocks (default on)");
    app.add_option("--clock-max-drift", max_drift, "seconds a clock may be off before it is set (default 30)");
    app.add_option("--clock-interval", clock_interval, "seconds between clock checks (default 600)");
    app.add_option("--batch", batch, "records per transaction at most (default 1000)");
    app.add_option("--log-level", log_level, "error, warn, info (default) or debug");
    std::string http_listen, http_token_file, http_cert, http_key;
    app.add_option("--http", http_listen, "serve the HTTP API and dashboard on ADDR:PORT (e.g. 127.0.0.1:8080)");
    app.add_option("--http-token-file", http_token_file, "file holding the HTTP access token (chmod 600)");
    app.add_option("--http-cert", http_cert, "TLS certificate (PEM) for the HTTP API; with --http-key");
    app.add_option("--http-key", http_key, "TLS private key (PEM) for the HTTP API");
    app.add_flag("--check-config", check, "check the settings and the database, then exit");
    app.add_flag("--demo", demo, "collect a small virtual site into a temporary SQLite file and show it");
    app.add_option("--demo-terminals", demo_terminals, "terminals of the demo site (default 4)")->check(CLI::Range(1, 50));
    app.add_option("--demo-records", demo_records, "records each demo terminal pushes (default 25)")
        ->check(CLI::Range(1, 100000));
    app.set_version_flag("--version", "tessel-collect 0.1.0");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version also arrive here as exceptions; exit() prints their text and
        // returns 0 for them.
        return app.exit(e);
    }

    // The demo is chosen before a settings file is read, and takes nothing from the command line
    // but its two counts.
    if (demo) return run_demo(demo_terminals, demo_records);

    Settings s;
    std::string error;
    // The file goes first so that the flags below can overwrite single values of it.
    if (!config.empty() && !load_toml(config, s, error)) return usage_error(error);
    if (!db.empty()) s.db = db;
    if (!server_ip.empty()) s.server_ip = server_ip;
    if (port) {
        if (port < 1 || port > 65535) return usage_error("--port: wants 1..65535");
        s.port = static_cast<uint16_t>(port);
    }
    if (!key_file.empty()) s.key_file = key_file;
    if (!agent_key_file.empty()) s.agent_key_file = agent_key_file;
    if (!frames.empty()) s.frames_dir = frames;
    if (!log_level.empty() && !parse_log_level(log_level, s.log_level))
        return usage_error("--log-level: wants error, warn, info or debug, not '" + log_level + "'");
    // Terminals from flags are added to those of the file and do not replace them.
    for (const std::string &c : connect) {
        TerminalSetting t;
        if (!parse_address(c, t, error)) return usage_error("--connect " + c + ": " + error);
        s.terminals.push_back(t);
    }
    for (uint32_t id : connect_ids) {
        // The upper limit is the largest int32_t, the type in which the library takes a dev_id.
        if (id == 0 || id > 0x7FFFFFFF) return usage_error("--connect-id: wants 1..2147483647");
        TerminalSetting t;
        t.dev_id = id;
        s.terminals.push_back(t);
    }
    // Serves both --name and --time-zone. "7=Gate" names terminal 7 and "7=+02:00" sets its zone,
    // while a zone without '=' becomes the site default, the last one given winning.
    auto per_terminal = [&](const std::string &opt, const std::string &v, bool is_zone) -> bool {
        auto eq = v.find('=');
        if (eq == std::string::npos) {
            if (!is_zone) {
                error = opt + " " + v + ": wants DEV_ID=NAME";
                return false;
            }
            s.time_zone = v;
            return true;
        }
        char *end = nullptr;
        unsigned long id = std::strtoul(v.substr(0, eq).c_str(), &end, 10);
        // The number must fill everything before '=': "7a=Gate" stops at the 'a' and is refused,
        // and "=Gate" has no number at all. A number too large for strtoul comes back as ULONG_MAX
        // and fails the range test.
        if (eq == 0 || *end || id == 0 || id > 0x7FFFFFFF) {
            error = opt + " " + v + ": not a dev_id before '='";
            return false;
        }
        TerminalSetting *t = nullptr;
        for (auto &x : s.terminals)
            if (x.dev_id == id) t = &x;
        // A dev_id not listed so far gets an entry of its own. The pointer is taken after
        // push_back, because growing the vector may move its elements.
        if (!t) {
            TerminalSetting n;
            n.dev_id = static_cast<uint32_t>(id);
            s.terminals.push_back(n);
            t = &s.terminals.back();
        }
        (is_zone ? t->time_zone : t->name) = v.substr(eq + 1);
        return true;
    };
    // Runs after the --connect-id entries are in place, so a name or zone lands on the existing
    // entry and no second one is made.
    for (const std::string &n : names)
        if (!per_terminal("--name", n, false)) return usage_error(error);
    for (const std::string &z : zones)
        if (!per_terminal("--time-zone", z, true)) return usage_error(error);
    if (!clock_sync.empty()) {
        if (clock_sync != "on" && clock_sync != "off") return usage_error("--clock-sync: wants on or off");
        s.clock.sync = clock_sync == "on";
    }
    if (max_drift) {
        if (max_drift < 1 || max_drift > 86400) return usage_error("--clock-max-drift: wants 1..86400 seconds");
        s.clock.max_drift_s = max_drift;
    }
    if (clock_interval) {
        if (clock_interval < 10 || clock_interval > 86400) return usage_error("--clock-interval: wants 10..86400 seconds");
        s.clock.interval_s = clock_interval;
    }
    if (batch) {
        if (batch < 1 || batch > 100000) return usage_error("--batch: wants 1..100000");
        s.batch_max = batch;
    }
    // Called once file and flags are merged, so it judges the final values. Time zones given by
    // flag are checked only here, and the link keys are read here too.
    if (!finish_settings(s, error)) return usage_error(error);
    // The flags win over the file's [http] table.
    if (!http_listen.empty()) s.http.listen = http_listen;
    if (!http_token_file.empty()) s.http.token_file = http_token_file;
    if (!http_cert.empty()) s.http.cert_file = http_cert;
    if (!http_key.empty()) s.http.key_file = http_key;
    // The merged values go back into the locals, so the code below sees one answer whether a value
    // came from a flag or the file.
    http_listen = s.http.listen;
    http_token_file = s.http.token_file;
    http_cert = s.http.cert_file;
    http_key = s.http.key_file;
    // One of the four settings is enough to turn the HTTP side on. If the listen address is not
    // among them, the default in ListenSettings stays.
    const bool http_on = !http_listen.empty() || !http_token_file.empty() || !http_cert.empty() || !http_key.empty();
    http::HttpOptions http_options;
    http_options.token_file = http_token_file;
    http_options.listen.cert_file = http_cert;
    http_options.listen.key_file = http_key;
    if (!http_listen.empty() && !http::parse_listen(http_listen, http_options.listen, error))
        return usage_error(error);
    // The two differ in emptiness exactly when one was given without the other.
    if (http_on && http_cert.empty() != http_key.empty())
        return usage_error("--http-cert and --http-key: TLS needs both");
    set_log_level(s.log_level);

    // Comes after all settings checks but before the collector exists, so checking links no
    // terminal and serves no HTTP.
    if (check) {
        if (http_on) {
            if (!read_token_file_for_check(http_token_file, error)) {
                std::fprintf(stderr, "tessel-collect: %s\n", error.c_str());
                return 1;
            }
        }
        try {
            auto store = open_store(s.db);
            std::printf("tessel-collect: settings OK; database %s at schema version %d; %zu terminals configured\n",
                        store->describe().c_str(), store->schema_version(), s.terminals.size());
            return 0;
        } catch (const StoreError &e) {
            std::fprintf(stderr, "tessel-collect: db: %s\n", e.what());
            return 1;
        }
    }

    // Signals are taken by one thread with sigwait, so no handler runs in the
    // middle of a library call; every other thread inherits the mask.
    sigset_t set;
    // This set is also what the signal thread waits on, by reference, so it must live until that
    // thread is joined.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    // Must precede the collector and the HTTP side, which may start threads: a thread with SIGTERM
    // unblocked could take it with its default action and end the process without an orderly stop.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Collector collector(s);
    if (!collector.start(error)) {
        std::fprintf(stderr, "tessel-collect: %s\n", error.c_str());
        return 1;
    }
    // Declared after the collector, and so destroyed before it: the service is given a reference
    // to it.
    std::unique_ptr<http::HttpService> http_service;
    if (http_on) {
        http_service = http::HttpService::start(http_options, collector, s, error);
        if (!http_service) {
            std::fprintf(stderr, "tessel-collect: %s\n", error.c_str());
            // The collector is already running at this point and has to be stopped before leaving.
            collector.stop();
            return 1;
        }
        log(LogLevel::kInfo, std::string("HTTP API and dashboard on ") + (http_cert.empty() ? "http" : "https") +
                                 "://" + http_options.listen.address + ":" + std::to_string(http_service->port()) + "/");
    }
    std::atomic<bool> stop{false};
    std::thread signals([&] {
        for (;;) {
            int sig = 0;
            // On an error sig holds nothing useful, so the wait is simply repeated.
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGUSR1) {
                // Written directly and not through log(), so the counters appear at every log
                // level.
                std::fprintf(stderr, "tessel-collect: counters: %s\n", collector.counters_text().c_str());
                continue;
            }
            log(LogLevel::kInfo, std::string("stopping (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
            // The thread ends after the first stop signal. Later ones stay blocked, so a second
            // SIGTERM does not cut the shutdown short.
            stop.store(true);
            return;
        }
    });
    // Blocks the main thread for the life of the program. A false result becomes exit status 1
    // after the same orderly stop.
    bool opened = collector.run(stop);
    // The HTTP side goes first, because its requests read from the collector.
    http_service.reset();
    collector.stop();
    if (!stop.load()) {  // run() ended without a signal: let the signal thread go
        stop.store(true);
        // The signal is blocked in that thread too, so sigwait picks it up and the process is not
        // ended by it. The log then shows a SIGTERM stop although none came from outside.
        pthread_kill(signals.native_handle(), SIGTERM);
    }
    // Needed on every path to here: destroying a std::thread that is still joinable ends the
    // program.
    signals.join();
    log(LogLevel::kInfo, "stopped: " + collector.counters_text());
    return opened ? 0 : 1;
}
