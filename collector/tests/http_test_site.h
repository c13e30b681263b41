// A whole site for the HTTP tests, in one process: virtual terminals on
// loopback addresses of their own, the library over the real link server,
// the LiveSite, the actions over the C interface and the HTTP server on a
// free port, with a token file in a private temporary folder.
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
#include "http_live_site.h"
#include "support/loopback.h"
#include "terminal/link_terminal.h"

namespace nuv::collect::http {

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
        std::string key_text;
        for (uint8_t b : key) {
            char h[3];
            std::snprintf(h, sizeof h, "%02X", b);
            key_text += h;
        }
        // Random loopback addresses, so that runs on one machine do not collide.
        std::string search;
        for (int i = 0; i < o.terminals; ++i) {
            uint32_t ip = 0;
            for (int tries = 0; tries < 100 && !ip; ++tries) {
                const uint32_t c = 0x7F000000u | ((40 + rng() % 200) << 16) | ((rng() % 250) << 8) | (2 + rng() % 250);
                if (can_bind(c, 3350)) ip = c;
            }
            if (!ip) {
                error = "no free loopback address for a terminal";
                return false;
            }
            sim::TerminalSettings s;
            s.dev_id = 1001 + static_cast<uint32_t>(i);
            s.serial = "HTTP" + std::to_string(s.dev_id);
            s.firmware = "tessel-sim 1.0";
            s.mac[5] = static_cast<uint8_t>(i);
            s.ip = ip;
            s.port = 3350;
            s.key = key;
            s.directory = root / ("terminal" + std::to_string(s.dev_id));
            s.timing.retry_ms = 60;
            s.timing.record_retry_ms = 150;
            s.timing.frame_retry_ms = 300;
            s.timing.status_interval_ms = 1000;
            auto t = std::make_unique<sim::SimTerminal>(s, nullptr, nullptr);
            if (!t->start(error)) return false;
            terminals.push_back(std::move(t));
            addresses.push_back(sim::format_ipv4(ip));
            search += (search.empty() ? "" : ",") + addresses.back();
        }
        setenv("NUV_LINK_BROADCAST", "off", 1);
        setenv("NUV_LINK_SEARCH", search.c_str(), 1);
        const int32_t r = Tessel_init("127.0.0.1", test::free_port(), key_text.c_str());
        if (r != 0) {
            error = "Tessel_init returned " + std::to_string(r);
            return false;
        }
        site = std::make_unique<LiveSite>(root / "frames");
        for (size_t i = 0; i < terminals.size(); ++i) {
            int32_t dev = -1;
            for (int k = 0; k < 3 && dev <= 0; ++k) dev = Tessel_connect_dev(addresses[i].c_str(), 3350, 1000);
            if (dev <= 0) {
                error = "terminal at " + addresses[i] + " did not link";
                return false;
            }
            site->add_terminal(static_cast<uint32_t>(dev), i == 0 ? "Front door" : "Gate " + std::to_string(i));
        }
        token = "tok-" + std::to_string(rng()) + "-" + std::to_string(rng()) + "-" + std::to_string(rng());
        token_file = (root / "token").string();
        {
            std::ofstream out(token_file);
            out << token << "\n";
        }
        ::chmod(token_file.c_str(), 0600);
        auto read = read_token_file(token_file, error);
        if (!read) return false;
        auth = std::make_unique<Auth>(*read);
        limits = std::make_unique<RateLimiter>(o.rates);
        actions = std::make_unique<LibraryActions>();
        jobs = std::make_unique<JobRunner>(*actions, 8, 10);
        ApiSettings as = o.api;
        as.tls = !o.cert_file.empty();
        as.link_counters = link_server_counters;
        api = std::make_unique<Api>(*site, *actions, *jobs, *auth, *limits, as);
        ListenSettings ls;
        ls.address = "127.0.0.1";
        ls.port = 0;
        ls.cert_file = o.cert_file;
        ls.key_file = o.key_file;
        server = std::make_unique<HttpServer>(*api, ls);
        return server->start(error);
    }

    ~TestSite() {
        if (server) server->stop();
        server.reset();
        api.reset();
        jobs.reset();
        site.reset();
        for (auto &t : terminals) t->stop();
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }

    sim::SimTerminal &terminal(size_t i) { return *terminals.at(i); }
    uint32_t dev_id(size_t i) const { return 1001 + static_cast<uint32_t>(i); }

    std::filesystem::path root;
    std::array<uint8_t, 16> key{};
    std::vector<std::unique_ptr<sim::SimTerminal>> terminals;
    std::vector<std::string> addresses;
    std::unique_ptr<LiveSite> site;
    std::unique_ptr<Auth> auth;
    std::unique_ptr<RateLimiter> limits;
    std::unique_ptr<LibraryActions> actions;
    std::unique_ptr<JobRunner> jobs;
    std::unique_ptr<Api> api;
    std::unique_ptr<HttpServer> server;
    std::string token, token_file;

  private:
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
