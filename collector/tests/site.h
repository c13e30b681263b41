// A site for the collector's tests: tessel-sim terminals on free loopback
// addresses, a link key in a file, settings for tessel-collect, and the
// records the terminals will push, to compare with what was stored.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "store.h"
#include "terminal/pushers.h"

namespace nuv::collect::test {

namespace fs = std::filesystem;

inline bool udp_free(uint32_t ip, uint16_t port, uint16_t *chosen = nullptr) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (ok && chosen) {
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        *chosen = ntohs(a.sin_port);
    }
    ::close(s);
    return ok;
}

inline std::string ipv4(uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 255) + "." + std::to_string(ip >> 8 & 255) +
           "." + std::to_string(ip & 255);
}

inline bool wait_until(const std::function<bool()> &pred, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// One group of terminals run by one tessel-sim process.
struct Group {
    uint32_t first_id = 0;
    uint32_t first_ip = 0;
    int count = 0;
    int records = 0;
    uint64_t seed = 0;
    std::unique_ptr<Process> sim;
};

class Site {
  public:
    Site() {
        std::string templ = (fs::temp_directory_path() / "nuv-site-XXXXXX").string();
        if (::mkdtemp(templ.data())) dir = templ;
        std::random_device rd;
        rng.seed(rd());
        for (int i = 0; i < 32; ++i) key_text += "0123456789ABCDEF"[rng() % 16];
        std::ofstream(dir / "site.key") << key_text << "\n";
    }
    ~Site() {
        groups.clear();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir;
    std::mt19937 rng;
    std::string key_text;
    std::deque<Group> groups;  // a deque: add_group hands out references that stay valid

    // Consecutive free loopback addresses for n terminals.
    uint32_t free_addresses(int n) {
        for (int tries = 0; tries < 100; ++tries) {
            uint32_t base = 0x7F000000u | ((rng() % 200 + 30) << 16) | ((rng() % 200) << 8) | 2;
            bool all = true;
            for (int i = 0; i < n && all; i += std::max(1, n / 16)) all = udp_free(base + static_cast<uint32_t>(i), 3350);
            if (all) return base;
        }
        return 0;
    }
    static uint16_t free_port() {
        uint16_t p = 0;
        udp_free(0x7F000001u, 0, &p);
        return p;
    }

    // Starts a tessel-sim with n terminals that link only when invited.
    Group &add_group(int n, int records, const std::string &faults, uint32_t first_id, const std::string &extra = "") {
        Group g;
        g.first_id = first_id;
        g.first_ip = free_addresses(n);
        g.count = n;
        g.records = records;
        g.seed = rng() % 100000 + 1;
        g.sim = std::make_unique<Process>();
        std::vector<std::string> argv{NUV_SIM_BIN, "--count", std::to_string(n), "--dev-id", std::to_string(first_id),
                                      "--address", ipv4(g.first_ip), "--key-file", (dir / "site.key").string(),
                                      "--dir", (dir / ("sim" + std::to_string(first_id))).string(),
                                      "--generate-records", std::to_string(records), "--record-retry", "100",
                                      "--status-interval", "1000",
                                      "--faults", faults + (faults.empty() ? "" : ",") + "seed=" + std::to_string(g.seed)};
        if (!extra.empty()) {
            argv.push_back("--frame");
            argv.push_back(extra);
        }
        g.sim->start(argv, (dir / ("sim" + std::to_string(first_id) + ".log")).string());
        groups.push_back(std::move(g));
        return groups.back();
    }

    // Settings listing the terminals of the given groups by address.
    std::string write_config(const std::string &name, uint16_t port, const std::vector<const Group *> &serve,
                             const std::string &more = "") {
        std::ofstream c(dir / name);
        c << "server_ip = \"127.0.0.1\"\nport = " << port << "\nkey_file = \"" << (dir / "site.key").string()
          << "\"\nframes = \"" << (dir / "frames").string() << "\"\n" << more << "\n";
        for (const Group *g : serve)
            for (int i = 0; i < g->count; ++i)
                c << "[[terminal]]\naddress = \"" << ipv4(g->first_ip + static_cast<uint32_t>(i)) << "\"\n";
        return (dir / name).string();
    }

    std::unique_ptr<Process> collector(const std::string &config, const std::string &db, const std::string &log,
                                       std::vector<std::string> extra = {}) {
        auto p = std::make_unique<Process>();
        std::vector<std::string> argv{NUV_COLLECT_BIN, "--config", config, "--db", db};
        argv.insert(argv.end(), extra.begin(), extra.end());
        p->start(argv, (dir / log).string());
        return p;
    }

    // Every record the groups push, as raw line -> dev_id.
    std::multimap<std::string, uint32_t> expected() const {
        std::multimap<std::string, uint32_t> out;
        for (const Group &g : groups)
            for (int i = 0; i < g.count; ++i) {
                uint32_t dev = g.first_id + static_cast<uint32_t>(i);
                for (auto &r : nuv::sim::generate_records(1, dev, g.records, g.seed + static_cast<uint64_t>(i)))
                    out.emplace(r.text, dev);
            }
        return out;
    }
    size_t expected_count() const {
        size_t n = 0;
        for (const Group &g : groups) n += static_cast<size_t>(g.count) * static_cast<size_t>(g.records);
        return n;
    }
};

// Every stored record, raw line -> dev_id.
inline std::multimap<std::string, uint32_t> stored(Store &s) {
    std::multimap<std::string, uint32_t> out;
    RecordQuery q;
    q.limit = 20000;
    for (;;) {
        auto page = s.records(q);
        if (page.empty()) break;
        for (auto &r : page) out.emplace(r.raw, r.dev_id);
        q.after_id = page.back().id;
    }
    return out;
}

inline int64_t count_or_zero(const std::string &url) {
    try {
        return open_store(url)->count_records(std::nullopt);
    } catch (const StoreError &) {
        return 0;
    }
}

}  // namespace nuv::collect::test
