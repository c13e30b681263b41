// A whole site for the HTTP tests, in one process: the collector (its
// library session over the real link server, a SQLite file), virtual
// terminals on loopback addresses of their own that it links to, the
// StoreSite, the actions over the C interface and the HTTP server on a free
// port, with a token file in a private temporary folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NUV_link_api.h"
#include "collector/http/library_actions.h"
#include "collector/http/server.h"
#include "collector.h"
#include "collector/http/store_site.h"
#include "support/loopback.h"
#include "terminal/link_terminal.h"

namespace nuv::collect::http {

// start builds the parts from the bottom up and returns at the first failure, leaving what it has
// made to the destructor, which copes with any part being absent. Call start once per object: it
// appends to key_text, addresses and terminals and does not clear them.
class TestSite {
  public:
    struct Options {
        int terminals = 2;
        RateSettings rates;
        ApiSettings api;
        std::string cert_file, key_file;
    };

    // Everything or nothing: error says what did not start.
    bool start(const Options &o, std::string &error) {
        namespace fs = std::filesystem;
        std::string templ = (fs::temp_directory_path() / "tessel-http-test-XXXXXX").string();
        if (!::mkdtemp(templ.data())) {
            error = "no temporary folder";
            return false;
        }
        root = templ;
        std::random_device rd;
        std::mt19937 rng(rd());
        for (auto &b : key) b = static_cast<uint8_t>(rng());
        // The same 16 bytes as 32 upper-case hex digits for the collector's key file, so both ends
        // share one key: 0x0A, 0xFF becomes "0AFF". The third char of h holds the ending zero.
        for (uint8_t b : key) {
            char h[3];
            std::snprintf(h, sizeof h, "%02X", b);
            key_text += h;
        }
        // Random loopback addresses, so that runs on one machine do not collide.
        std::string search;
        std::vector<sim::TerminalSettings> sims;
        for (int i = 0; i < o.terminals; ++i) {
            uint32_t ip = 0;
            for (int tries = 0; tries < 100 && !ip; ++tries) {
                const uint32_t c = 0x7F000000u | ((40 + rng() % 200) << 16) | ((rng() % 250) << 8) | (2 + rng() % 250);
                if (can_bind(c, 3350)) ip = c;
            }
            // Zero still means that none of the 100 draws could be bound.
            if (!ip) {
                error = "no free loopback address for a terminal";
                return false;
            }
            sim::TerminalSettings t;
            // Must stay the same sum as in dev_id(), which the link check below and the tests use
            // to find terminal i.
            t.dev_id = 1001 + static_cast<uint32_t>(i);
            t.serial = "HTTP" + std::to_string(t.dev_id);
            t.firmware = "tessel-sim 1.0";
            t.mac[5] = static_cast<uint8_t>(i);
            t.ip = ip;
            t.port = 3350;
            t.key = key;
            t.directory = root / ("terminal" + std::to_string(t.dev_id));
            t.timing.retry_ms = 60;
            t.timing.record_retry_ms = 150;
            t.timing.frame_retry_ms = 300;
            t.timing.status_interval_ms = 1000;
            sims.push_back(t);
            addresses.push_back(sim::format_ipv4(ip));
            search += (search.empty() ? "" : ",") + addresses.back();
        }
        // These are process-wide, and are set before the collector and its thread exist: changing
        // the environment while another thread reads it is not allowed, and the search list has to
        // be there when linking begins.
        setenv("NUV_LINK_BROADCAST", "off", 1);
        setenv("NUV_LINK_SEARCH", search.c_str(), 1);

        settings.db = "sqlite:" + (root / "collect.db").string();
        settings.server_ip = "127.0.0.1";
        settings.port = test::free_port();
        settings.key_file = (root / "site.key").string();
        {
            // The block closes the file, so the key is written out before its mode is changed and
            // before the collector is set up from these settings.
            std::ofstream k(settings.key_file);
            k << key_text << "\n";
        }
        ::chmod(settings.key_file.c_str(), 0600);
        settings.frames_dir = (root / "frames").string();
        settings.clock.sync = false;  // the tests set clocks themselves
        settings.status_interval_s = 1;
        settings.log_level = LogLevel::kWarn;
        for (size_t i = 0; i < sims.size(); ++i) {
            TerminalSetting t;
            t.address = addresses[i];
            t.name = i == 0 ? "Front door" : "Gate " + std::to_string(i);
            settings.terminals.push_back(t);
        }
        if (!finish_settings(settings, error)) return false;
        collector = std::make_unique<Collector>(settings);
        if (!collector->start(error)) return false;
        // run stays on this thread until stop is set, which the destructor does just before it
        // joins.
        runner = std::thread([this] { collector->run(stop); });
        // The terminals start once the database is open, so that each one's
        // row is written when it links.
        bool open = false;
        // Up to 500 looks 10 ms apart, about 5 seconds; a null store means not open yet.
        for (int i = 0; i < 500 && !open; ++i) {
            collector->with_store([&](Store *st) { open = st != nullptr; });
            if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!open) {
            error = "the collector's database did not open";
            return false;
        }
        for (const auto &t : sims) {
            auto term = std::make_unique<sim::SimTerminal>(t, nullptr, nullptr);
            // A terminal that fails to start is not yet in the list, so it goes away with term on
            // return and the destructor stops just those that started.
            if (!term->start(error)) return false;
            terminals.push_back(std::move(term));
        }
        for (size_t i = 0; i < terminals.size(); ++i) {
            bool linked = false;
            // About 5 seconds for each terminal in turn. Returning from start with all of them
            // online lets a test send commands at once.
            for (int k = 0; k < 500 && !linked; ++k) {
                linked = Tessel_get_online(static_cast<int32_t>(dev_id(i)), 0, nullptr, 0) == 1;
                if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!linked) {
                error = "terminal at " + addresses[i] + " did not link";
                return false;
            }
        }
        site = std::make_unique<StoreSite>(*collector, settings);
        token = "tok-" + std::to_string(rng()) + "-" + std::to_string(rng()) + "-" + std::to_string(rng());
        token_file = (root / "token").string();
        {
            std::ofstream out(token_file);
            out << token << "\n";
        }
        ::chmod(token_file.c_str(), 0600);
        // Read back through the real reader, so that Auth gets the token as the file gives it,
        // without the line's end.
        auto read = read_token_file(token_file, error);
        if (!read) return false;
        auth = std::make_unique<Auth>(*read);
        limits = std::make_unique<RateLimiter>(o.rates);
        actions = std::make_unique<LibraryActions>();
        // Takes the actions by reference, so they have to be made first and outlive the jobs; the
        // destructor drops jobs explicitly, while actions goes later with the members.
        jobs = std::make_unique<JobRunner>(*actions, 8, 10);
        ApiSettings as = o.api;
        as.tls = !o.cert_file.empty();
        as.link_counters = link_server_counters;
        api = std::make_unique<Api>(*site, *actions, *jobs, *auth, *limits, as);
        ListenSettings ls;
        ls.address = "127.0.0.1";
        // Port 0 lets the system pick a free one when the server starts.
        ls.port = 0;
        ls.cert_file = o.cert_file;
        ls.key_file = o.key_file;
        server = std::make_unique<HttpServer>(*api, ls);
        return server->start(error);
    }

    // Takes down from the top: the server first, so that no request reaches an Api that is going,
    // then the Api before the jobs and site it refers to, and the site before its collector. The
    // runner is joined before the collector is stopped, since run uses it, and a thread left
    // joinable would end the program. The folder goes last, when its users have stopped; the error
    // code keeps remove_all from throwing here.
    ~TestSite() {
        if (server) server->stop();
        server.reset();
        api.reset();
        jobs.reset();
        site.reset();
        stop = true;
        if (runner.joinable()) runner.join();
        if (collector) collector->stop();
        for (auto &t : terminals) t->stop();
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }

    // A bad index throws from at() instead of reading past the list.
    sim::SimTerminal &terminal(size_t i) { return *terminals.at(i); }
    uint32_t dev_id(size_t i) const { return 1001 + static_cast<uint32_t>(i); }

    std::filesystem::path root;
    std::array<uint8_t, 16> key{};
    std::vector<std::unique_ptr<sim::SimTerminal>> terminals;
    std::vector<std::string> addresses;
    // Needs a start that got as far as making the collector; before that the pointer is null.
    uint64_t records_stored() const { return collector->counters().stored.load(); }

    std::string key_text;
    Settings settings;
    std::unique_ptr<Collector> collector;
    // Written by the destructor's thread and read by runner, hence atomic.
    std::atomic<bool> stop{false};
    std::thread runner;
    std::unique_ptr<StoreSite> site;
    std::unique_ptr<Auth> auth;
    std::unique_ptr<RateLimiter> limits;
    std::unique_ptr<LibraryActions> actions;
    std::unique_ptr<JobRunner> jobs;
    std::unique_ptr<Api> api;
    std::unique_ptr<HttpServer> server;
    std::string token, token_file;

  private:
    // Tries the address with a UDP socket and closes it again, so that the terminal can take the
    // port itself. Failing to get a socket counts as not free.
    static bool can_bind(uint32_t ip, uint16_t port) {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        const bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }
};

}  // namespace nuv::collect::http
