// nuv_collect_bench: records per second that tessel-collect stores into
// SQLite and into PostgreSQL from many tessel-sim terminals, beside the
// library's own record rate (one host thread taking and acknowledging every
// record, nothing stored) measured in the same run with the same terminals.
//
//   nuv_collect_bench [terminals [records-each]]     (default 200 and 500)
//
// With NUV_COLLECT_BENCH_LOGS=DIR the collectors log at debug level (each
// transaction's size and time) into DIR/sqlite.log and DIR/postgresql.log.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NUV_link_api.h"
#include "pg_server.h"
#include "support/loopback.h"
#include "process.h"
#include "store.h"

using namespace nuv::collect;
namespace fs = std::filesystem;

namespace {

// Seconds on the steady clock, so a change of the wall clock cannot bend a measured span; only
// differences between two readings mean anything.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// State shared by the runs: one scratch directory, one key, one random generator and one load.
// main fills in dir and key before the first simulator starts, because sim() builds its paths from
// dir and the simulator reads the key from site.key.
struct Bench {
    fs::path dir;
    std::string key;
    std::mt19937 rng{std::random_device{}()};
    int terminals = 200, records = 500;

    // Consecutive loopback addresses whose terminal port is free (a sample of them checked).
    uint32_t free_base() {
        for (int tries = 0; tries < 100; ++tries) {
            // The second byte falls in 30..229 and the third in 0..199; the last starts at 2.
            uint32_t b = 0x7F000000u | ((rng() % 200 + 30) << 16) | ((rng() % 200) << 8) | 2;
            bool all = true;
            // Probes about 16 addresses spread over the range: 200 terminals give a step of 12, so
            // offsets 0, 12, ... 192. Below 32 terminals the step is 1 and each address is probed.
            for (int i = 0; i < terminals && all; i += std::max(1, terminals / 16)) all = udp_free(b + static_cast<uint32_t>(i));
            if (all) return b;
        }
        return 0x7F000002u;
    }
    static bool udp_free(uint32_t addr) {
        // A successful bind is the test. The socket is closed again at once, so the address is
        // only seen to be free, not reserved. If no socket could be made, bind fails on -1 and the
        // address counts as taken.
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        a.sin_port = htons(3350);
        bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }
    // Takes the address in host byte order: 0x7F1E0002 becomes 127.30.0.2.
    static std::string ip(uint32_t v) {
        return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) +
               "." + std::to_string(v & 255);
    }
    // Terminals that link by themselves to 127.0.0.1:port and push their records.
    std::unique_ptr<test::Process> sim(uint16_t port, uint32_t first_id, const std::string &name) {
        auto p = std::make_unique<test::Process>();
        // Each call picks a new base address. The caller owns the process and has to stop it.
        p->start({NUV_SIM_BIN, "--count", std::to_string(terminals), "--dev-id", std::to_string(first_id), "--address",
                  ip(free_base()), "--server", "127.0.0.1:" + std::to_string(port), "--key-file",
                  (dir / "site.key").string(), "--dir", (dir / name).string(), "--generate-records",
                  std::to_string(records), "--record-retry", "200"},
                 (dir / (name + ".log")).string());
        return p;
    }
};

// Rate from the first stored record to the last: linking is not counted.
double collector_rate(Bench &b, const std::string &db, uint32_t first_id, const std::string &name, int64_t *bytes) {
    uint16_t port = nuv::test::free_port();
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // completely written before the collector starts and reads it.
    std::ofstream(b.dir / (name + ".toml")) << "server_ip = \"127.0.0.1\"\nport = " << port << "\nkey_file = \""
                                            << (b.dir / "site.key").string() << "\"\nlog_level = \"" << (std::getenv("NUV_COLLECT_BENCH_LOGS") ? "debug" : "info") << "\"\nframes = \""
                                            << (b.dir / "frames").string() << "\"\n";
    auto store = open_store(db);
    auto c = std::make_unique<test::Process>();
    c->start({NUV_COLLECT_BIN, "--config", (b.dir / (name + ".toml")).string(), "--db", db},
             (b.dir / (name + ".log")).string());
    auto terms = b.sim(port, first_id, name + "-sim");
    const int64_t total = static_cast<int64_t>(b.terminals) * b.records;
    // The 300 seconds cover linking as well as storing.
    double first = 0, last = 0, deadline = now_s() + 300;
    int64_t n = 0;
    while (n < total && now_s() < deadline) {
        n = store->count_records(std::nullopt);
        // Polling every 5 ms until something is stored keeps the start time close to the first
        // record.
        if (n > 0 && first == 0) first = now_s();
        // Counting is a scan of the table: done often it takes from the collector what it measures.
        std::this_thread::sleep_for(std::chrono::milliseconds(n == 0 ? 5 : 50));
    }
    // Read after the loop's last sleep. When the run succeeds that sleep is 50 ms and follows the
    // setting of first, so the span divided by below cannot be zero, even if the first count
    // already finds every record.
    last = now_s();
    // The collector has to end before its output is searched, since the closing counters come with
    // its stop.
    c->kill(SIGTERM);
    c->wait(15000);
    terms->kill(SIGTERM);
    terms->wait(5000);
    if (bytes) *bytes = 0;
    // Not equal rather than less: a surplus, such as records stored twice, fails the run too. The
    // 0 returned is what row() prints as FAILED.
    if (n != total) {
        std::fprintf(stderr, "%s: %lld of %lld records stored\n%s", name.c_str(), static_cast<long long>(n),
                     static_cast<long long>(total), c->output().c_str());
        return 0;
    }
    // Its closing counters: how many transactions the records took and their time in the database.
    const std::string out = c->output();
    if (const char *logs = std::getenv("NUV_COLLECT_BENCH_LOGS")) std::ofstream(fs::path(logs) / (name + ".log")) << out;
    // Prints that one line from "stopped: " on; without a newline after it, substr simply runs to
    // the end of the output.
    if (auto at = out.find("stopped: "); at != std::string::npos)
        std::fprintf(stderr, "%s: %s\n", name.c_str(), out.substr(at, out.find('\n', at) - at).c_str());
    return static_cast<double>(total) / (last - first);
}

// The store's own rate for the collector's kind of transaction: one line
// from each terminal per commit, lines shaped as the simulator's. What the
// collector can reach at most, whatever its threads do.
double store_rate(Bench &b, const std::string &db) {
    auto store = open_store(db);
    // One slot per terminal, reused for every commit; each round overwrites the fields it sets.
    std::vector<RecordIn> batch(static_cast<size_t>(b.terminals));
    char text[96];
    const double started = now_s();
    for (int n = 0; n < b.records; ++n) {
        for (int t = 0; t < b.terminals; ++t) {
            RecordIn &in = batch[static_cast<size_t>(t)];
            in.dev_id = static_cast<uint32_t>(60001 + t);
            std::string user = std::to_string(b.rng() % 5000 + 1);
            // Each round is one minute later: n = 1500 gives day 2, 01:00. Days wrap after 28, so
            // the date stays valid however many rounds run.
            std::snprintf(text, sizeof text, "2024-03-%02d %02d:%02d:%02d", n / 1440 % 28 + 1, n / 60 % 24, n % 60, t % 60);
            in.user_id = user;
            in.punched_at = text;
            in.state = n % 2 ? "out" : "in";
            in.raw = user + "," + text + "," + *in.state + "," + std::to_string(in.dev_id);
            in.received_at_ms = static_cast<int64_t>(now_s() * 1000);
        }
        store->insert_records(batch);
    }
    return static_cast<double>(b.terminals) * b.records / (now_s() - started);
}

// The baseline for every row. Timing starts once the first record has been taken, so linking is
// left out here as well; 0 means that the library did not start or that records were missing at
// the deadline.
double library_rate(Bench &b) {
    uint16_t port = nuv::test::free_port();
    if (Tessel_init("127.0.0.1", port, b.key.c_str()) != 0) return 0;
    Tessel_record_mode(0);
    auto terms = b.sim(port, 1001, "library-sim");
    const int64_t total = static_cast<int64_t>(b.terminals) * b.records;
    int64_t got = 0;
    double first = 0, deadline = now_s() + 300;
    char line[TESSEL_REPLY_TEXT_SIZE + 3];
    while (got < total && now_s() < deadline) {
        int32_t dev = 0, type = 0;
        // The short wait returns control to the loop, so the deadline is still checked when no
        // record arrives.
        if (Tessel_select_record(&dev, 100) != TESSEL_OK) continue;
        if (Tessel_get_record(dev, &type, line, 0) == TESSEL_OK) {
            if (got++ == 0) first = now_s();
        }
    }
    double last = now_s();
    terms->kill(SIGTERM);
    terms->wait(5000);
    return got == total ? static_cast<double>(total) / (last - first) : 0;
}

void row(const std::string &work, double rate, double lib) {
    std::string r = rate > 0 ? std::to_string(static_cast<long>(rate)) + " records/s" : std::string("FAILED");
    char ratio[32];
    // A failed baseline gives a ratio of 0.00 instead of a division by zero.
    std::snprintf(ratio, sizeof ratio, "%.2f", lib > 0 ? rate / lib : 0.0);
    std::printf("| %s | %s | %ld records/s (the library alone, one host thread) | %s | ≥ 0.7 |\n", work.c_str(),
                r.c_str(), static_cast<long>(lib), ratio);
    // Shows the row at once even when stdout is a file or pipe, where it would otherwise sit in
    // the buffer.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    Bench b;
    if (argc > 1) b.terminals = std::atoi(argv[1]);
    if (argc > 2) b.records = std::atoi(argv[2]);
    // Also catches arguments that are not numbers, which atoi turns into 0.
    if (b.terminals < 1 || b.records < 1) {
        std::fprintf(stderr, "usage: nuv_collect_bench [terminals [records-each]]\n");
        return 2;
    }
    std::string templ = (fs::temp_directory_path() / "nuv-collect-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ holds the real path afterwards.
    if (!::mkdtemp(templ.data())) return 1;
    b.dir = templ;
    // 32 random hexadecimal digits, given to the library directly and to the simulator through the
    // file.
    for (int i = 0; i < 32; ++i) b.key += "0123456789ABCDEF"[b.rng() % 16];
    std::ofstream(b.dir / "site.key") << b.key << "\n";

    double lib = library_rate(b);
    int64_t ignored = 0;
    const std::string sqlite = "sqlite:" + (b.dir / "bench.db").string();
    // Uses its own database: rows left in bench.db would be counted by collector_rate as the
    // collector's.
    std::fprintf(stderr, "SQLite alone, one line of each terminal per transaction: %.0f records/s\n",
                 store_rate(b, "sqlite:" + (b.dir / "store.db").string()));
    double s = collector_rate(b, sqlite, 20001, "sqlite", &ignored);
    std::error_code ec;
    auto db_bytes = fs::file_size(b.dir / "bench.db", ec);
    const std::string n = std::to_string(b.terminals);
    row("records from " + n + " terminals stored by tessel-collect into SQLite (WAL, synchronous FULL)", s, lib);
    std::fprintf(stderr, "SQLite file: %.0f bytes per record (%.0f MB per million records)\n",
                 static_cast<double>(db_bytes) / (b.terminals * static_cast<double>(b.records)),
                 static_cast<double>(db_bytes) / (b.terminals * static_cast<double>(b.records)));
    // The exit status reflects whether the collector runs completed, not the ratio to the library.
    int status = s > 0 ? 0 : 1;
    // Without a PostgreSQL installation this part is skipped and the status stays that of SQLite.
    if (test::PgServer::available()) {
        test::PgServer pg;
        std::string err = pg.start();
        if (!err.empty()) {
            std::fprintf(stderr, "PostgreSQL did not start: %s\n", err.c_str());
            status = 1;
        } else {
            std::fprintf(stderr, "PostgreSQL alone, one line of each terminal per transaction: %.0f records/s\n",
                         store_rate(b, pg.create_db("store")));
            std::string url = pg.create_db("bench");
            double p = collector_rate(b, url, 40001, "postgresql", nullptr);
            row("records from " + n + " terminals stored by tessel-collect into PostgreSQL", p, lib);
            // -tA leaves just the bare number for fscanf to read.
            std::string cmd = std::string(test::PgServer::kBin) + "/psql -tA -h 127.0.0.1 -p " + std::to_string(pg.port()) +
                              " -U postgres -c \"SELECT pg_total_relation_size('records')\" bench";
            if (FILE *f = ::popen(cmd.c_str(), "r")) {
                long long size = 0;
                if (std::fscanf(f, "%lld", &size) == 1)
                    std::fprintf(stderr, "PostgreSQL records table with its indexes: %.0f bytes per record\n",
                                 static_cast<double>(size) / (b.terminals * static_cast<double>(b.records)));
                ::pclose(f);
            }
            if (p <= 0) status = 1;
        }
    }
    // Deletes the logs too; collector logs outlast the run only through NUV_COLLECT_BENCH_LOGS.
    // With ec given, a failed removal does not throw.
    fs::remove_all(b.dir, ec);
    return status;
}
