// The demo embeds simulated terminals (the simulator library) on loopback;
// the collector itself still works through the C interface only.
#include "demo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "collector.h"
#include "log.h"
#include "terminal/link_terminal.h"
#include "terminal/pushers.h"

namespace nuv::collect {
namespace {

namespace fs = std::filesystem;

// Probes an IPv4 address and UDP port by binding a socket to it and closing it again, so the
// caller can bind the same pair afterwards. With port 0 the kernel picks a free port, which is
// handed back through chosen in host byte order.
bool can_bind(uint32_t ip_host_order, uint16_t port, uint16_t *chosen = nullptr) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip_host_order);
    a.sin_port = htons(port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (ok && chosen) {
        // After a bind to port 0 the structure still holds 0; only getsockname() tells which port
        // the kernel assigned.
        socklen_t len = sizeof a;
        ok = ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        *chosen = ntohs(a.sin_port);
    }
    ::close(s);
    return ok;
}

// Owns the demo's folder and deletes it on every way out of run_demo. An empty path means no
// folder was created, and the error_code overload keeps a failed removal from throwing out of the
// destructor.
struct TempDir {
    fs::path path;
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

// Returns 0 when the store holds exactly terminals * records_each records at the end, and 1 when a
// setup step fails, there is no store or the count differs.
int run_demo(int terminals, int records_each) {
    std::random_device seed;
    std::mt19937 rng(seed());
    // One random key in two forms: the raw bytes go to each terminal, the 32 hex digits go to the
    // collector's settings. Both must come from the same bytes, for example 0x0A adds "0A".
    std::array<uint8_t, 16> key{};
    std::string key_text;
    for (auto &b : key) {
        b = static_cast<uint8_t>(rng());
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        key_text += hex;
    }
    uint16_t server_port = 0;
    if (!can_bind(0x7F000001u, 0, &server_port)) {
        std::fprintf(stderr, "tessel-collect --demo: no free loopback port\n");
        return 1;
    }
    // Consecutive loopback addresses that are free on the terminals' port.
    uint32_t base = 0;
    // Each try starts at 127.x.y.2 with x from 20 to 219 and y from 0 to 249, then needs every
    // following address free as well: three terminals take .2, .3 and .4. A candidate is never 0,
    // so base == 0 means that none was found.
    for (int tries = 0; tries < 64 && !base; ++tries) {
        uint32_t c = 0x7F000000u | ((rng() % 200 + 20) << 16) | ((rng() % 250) << 8) | 2;
        bool all = true;
        for (int i = 0; i < terminals && all; ++i) all = can_bind(c + static_cast<uint32_t>(i), 3350);
        if (all) base = c;
    }
    if (!base) {
        std::fprintf(stderr, "tessel-collect --demo: no free loopback addresses for the terminals\n");
        return 1;
    }
    // Declared before the terminals and the collector, so it is destroyed after them and the
    // folder outlives everything that works in it.
    TempDir tmp;
    std::string templ = (fs::temp_directory_path() / "tessel-collect-demo-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, which is why it gets the string's own writable
    // buffer.
    if (!::mkdtemp(templ.data())) {
        std::fprintf(stderr, "tessel-collect --demo: cannot create a folder in %s\n", fs::temp_directory_path().c_str());
        return 1;
    }
    tmp.path = templ;

    std::vector<std::unique_ptr<nuv::sim::SimTerminal>> site;
    for (int i = 0; i < terminals; ++i) {
        nuv::sim::TerminalSettings t;
        t.dev_id = 1001 + static_cast<uint32_t>(i);
        t.serial = "DEMO" + std::to_string(t.dev_id);
        t.ip = base + static_cast<uint32_t>(i);
        t.port = 3350;
        t.server_ip = 0x7F000001u;
        t.server_port = server_port;
        t.key = key;
        t.directory = tmp.path / "terminals" / std::to_string(t.dev_id);
        t.timing.record_retry_ms = 150;
        t.timing.frame_retry_ms = 300;
        t.timing.status_interval_ms = 1000;
        auto term = std::make_unique<nuv::sim::SimTerminal>(t, nullptr, nullptr);
        std::string error;
        if (!term->start(error)) {
            std::fprintf(stderr, "tessel-collect --demo: a virtual terminal did not start: %s\n", error.c_str());
            return 1;
        }
        for (auto &r : nuv::sim::generate_records(1, t.dev_id, records_each, 7)) term->behaviour().add_record(r);
        nuv::sim::Frame f;
        // Each terminal queues one frame of its own size and fill byte: 3000 bytes of 0 for the
        // first, 3100 bytes of 1 for the second.
        f.name = "photo:entrance/2024/visitor.jpg";
        f.data.assign(3000 + 100 * static_cast<size_t>(i), static_cast<uint8_t>(i));
        term->behaviour().add_frame(f);
        site.push_back(std::move(term));
    }

    // Port and key have to match what the terminals were given above.
    Settings s;
    s.db = "sqlite:" + (tmp.path / "collect.db").string();
    s.server_ip = "127.0.0.1";
    s.port = server_port;
    s.key = key_text;
    s.frames_dir = (tmp.path / "frames").string();
    s.log_level = LogLevel::kWarn;
    set_log_level(s.log_level);
    std::printf("tessel-collect --demo: %d virtual terminals (dev_id 1001..%d) pushing %d records each,\n"
                "collected into %s\n\n",
                terminals, 1000 + terminals, records_each, s.db.c_str());
    std::fflush(stdout);

    Collector c(s);
    std::string error;
    if (!c.start(error)) {
        std::fprintf(stderr, "tessel-collect --demo: %s\n", error.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    const uint64_t want = static_cast<uint64_t>(terminals) * static_cast<uint64_t>(records_each);
    // run() occupies this thread, so a second one watches the counters every 50 ms. It sets stop
    // once all records and at least one frame per terminal are counted, or after 60 seconds, so
    // that missing data cannot keep the demo waiting forever.
    std::thread watch([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until &&
               (c.counters().stored.load() < want || c.counters().frames.load() < static_cast<uint64_t>(terminals)))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.store(true);
    });
    auto started = std::chrono::steady_clock::now();
    c.run(stop);
    // The watcher uses c, stop and want by reference, so it has to end before they go out of
    // scope; destroying an unjoined std::thread would also terminate the process.
    watch.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    c.stop();

    int status = 0;
    c.with_store([&](Store *store) {
        if (!store) {
            status = 1;
            return;
        }
        std::printf("%-8s %-12s %-16s %8s %7s\n", "dev_id", "serial", "address", "records", "frames");
        int64_t total = 0;
        // The total is counted from the stored rows, not from the live counters, so the final
        // check tests what really reached the database.
        for (const TerminalRow &t : store->terminals()) {
            int64_t n = store->count_records(t.dev_id);
            total += n;
            std::printf("%-8u %-12s %-16s %8lld %7zu\n", t.dev_id, t.serial.c_str(), t.address.c_str(),
                        static_cast<long long>(n), store->frames(t.dev_id, 0, 1000).size());
        }
        std::printf("\n%lld of %llu records stored in %.1f s, each once; a few of them:\n", static_cast<long long>(total),
                    static_cast<unsigned long long>(want), secs);
        RecordQuery q;
        q.limit = 5;
        for (const StoredRecord &r : store->records(q))
            std::printf("  #%lld dev %u no %lld: user %s at %s, %s   (raw \"%s\")\n", static_cast<long long>(r.id),
                        r.dev_id, static_cast<long long>(r.record_no), r.user_id.value_or("?").c_str(),
                        r.punched_at.value_or("?").c_str(), r.state.value_or("?").c_str(), r.raw.c_str());
        auto frames = store->frames(std::nullopt, 0, 1);
        if (!frames.empty())
            std::printf("\nframes are files under the frames folder, e.g. %s (%lld bytes;\nthe demo's folder is removed when it ends)\n", frames[0].path.c_str(),
                        static_cast<long long>(frames[0].bytes));
        // Equality catches both directions: with 3 terminals of 100 records, 299 and 301 both
        // fail.
        if (total != static_cast<int64_t>(want)) status = 1;
    });
    std::printf("\ncounters: %s\n", c.counters_text().c_str());
    for (auto &t : site) t->stop();
    if (status) std::fprintf(stderr, "tessel-collect --demo: not every record arrived in time\n");
    return status;
}

}  // namespace nuv::collect
