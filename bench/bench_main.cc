// nuv_bench: the library's speed against plain UDP on loopback, measured in
// the same run. Each mode prints markdown table rows (bench/run adds the head):
//
//   nuv_bench transfers      send_cmd latency, download, document, upload, records of one terminal
//                            (NUV_BENCH_PLACE=one or spread: every thread pinned, the baselines alike)
//   nuv_bench many           records of many terminals into one host thread; CPU per datagram
//   nuv_bench scale N        N terminals: time to link, send_cmd p99 under load, memory per entry
//   nuv_bench loss           download through a relay with delay and loss (loss_rows.cc)
//   nuv_bench spin           send_cmd, records of one terminal and a download with their CPU cost (and
//                            the download's file writes per window), under the spin setting of the
//                            environment (bench/run runs it with the spin on and off)
//   nuv_bench farm ...       (internal) the terminals of `many` and `scale`, in processes of their own (farm.h)
//
// Sizes come from environment variables (see bench/run); every wait is bounded.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NUV_link_api.h"
#include "bench_terminal.h"
#include "farm.h"
#include "link/net.h"
#include "link/protocol.h"
#include "loss_rows.h"
#include "raw.h"
#include "support/loopback.h"
#include "table.h"

extern char **environ;

namespace nuv::bench {
namespace {

// The base (127.b.0.0) of a loopback block where `count` terminals laid out
// by terminal_ip() find port 3350 free, picked anew by every run so two runs
// on one machine never collide. Exits when none is free.
uint32_t free_terminal_block(long count) {
    uint32_t span = terminal_ip(0, static_cast<uint32_t>(count - 1)) + 1;
    uint32_t first = nuv::test::free_address_block(span, link::kDiscoveryPort);
    if (first == 0) {
        std::fprintf(stderr, "nuv_bench: no free block of %u loopback addresses\n", span);
        std::exit(1);
    }
    return first - 1;
}

// Starts the API library and its link server on a free loopback port.
uint16_t start_library() {
    setenv("NUV_LINK_BROADCAST", "off", 1);
    // Nobody at the last address of a free block: searches stay on loopback.
    setenv("NUV_LINK_SEARCH", link::net::format_ipv4(free_terminal_block(1) + 0xFFFE).c_str(), 1);
    uint16_t port = free_port();
    int32_t r = Tessel_init("127.0.0.1", port, kKeyText);
    if (r != TESSEL_OK) {
        std::fprintf(stderr, "nuv_bench: Tessel_init failed (%d)\n", r);
        std::exit(1);
    }
    return port;
}

// Waits until `count` terminals have linked (each reported once by
// Tessel_get_wait_online); false after `limit_s` seconds.
bool wait_linked(size_t count, double limit_s) {
    double end = now_s() + limit_s;
    size_t seen = 0;
    while (seen < count && now_s() < end) {
        int32_t id = 0;
        if (Tessel_get_wait_online(&id, 200) == TESSEL_OK) ++seen;
    }
    return seen >= count;
}

// Runs done() until true, kicking the terminal whenever its progress stalls
// for 300 ms; false after limit_s.
template <typename Done>
bool drive(BenchTerminal &t, Done done, double limit_s) {
    double end = now_s() + limit_s, last_move = now_s();
    uint64_t last = t.progress();
    while (!done()) {
        if (now_s() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint64_t p = t.progress();
        if (p != last) {
            last = p;
            last_move = now_s();
        } else if (now_s() - last_move > 0.3) {
            t.kick();
            last_move = now_s();
        }
    }
    return true;
}

std::filesystem::path scratch_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("nuv_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

bool write_file(const std::filesystem::path &p, uint64_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 13 + 5);
    for (uint64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return static_cast<bool>(out);
}

double mbps(uint64_t bytes, double seconds) {
    return seconds > 0 ? bytes / 1e6 / seconds : 0;
}
double sum(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

// ---- transfers ------------------------------------------------------------

// The spin of the library's waits: NUV_LINK_SPIN_US as the library reads it
// (the link server refuses a bad value at start), 50 µs when unset.
int library_spin_us() {
    const char *text = std::getenv("NUV_LINK_SPIN_US");
    return text && *text ? std::atoi(text) : 50;
}

int run_transfers() {
    const long cmds = env_long("NUV_BENCH_CMDS", 5000);
    const uint64_t dl_bytes = static_cast<uint64_t>(env_long("NUV_BENCH_DOWNLOAD_MB", 64)) << 20;
    const uint64_t doc_bytes = static_cast<uint64_t>(env_long("NUV_BENCH_DOCUMENT_MB", 64)) << 20;
    const uint64_t up_bytes = static_cast<uint64_t>(env_long("NUV_BENCH_UPLOAD_MB", 16)) << 20;
    const long records = env_long("NUV_BENCH_RECORDS", 20000);

    // NUV_BENCH_PLACE: "free" (the system places every thread), "one" (the
    // library's threads, the terminal's and the baselines' all on one
    // processor) or "spread" (the caller, the link server's threads and the
    // terminal thread each on a processor of their own, and the baselines'
    // threads likewise). Threads inherit the pin of the thread that starts them.
    const char *place_text = std::getenv("NUV_BENCH_PLACE");
    const std::string place = place_text && *place_text ? place_text : "free";
    if (place != "free" && place != "one" && place != "spread") {
        std::fprintf(stderr, "nuv_bench: NUV_BENCH_PLACE is free, one or spread, not \"%s\"\n", place.c_str());
        return 2;
    }
    const bool placed = place != "free";
    const std::vector<int> cpus = allowed_cpus();
    if (place == "spread" && cpus.size() < 3) {
        std::fprintf(stderr, "nuv_bench: NUV_BENCH_PLACE=spread needs 3 processors, %zu allowed; skipped\n",
                     cpus.size());
        return 0;
    }
    if (placed && (cpus.empty() || !pin_thread(cpus[place == "spread" ? 1 : 0]))) {
        std::fprintf(stderr, "nuv_bench: cannot pin the bench's threads\n");
        return 1;
    }
    // A placed run's rows say where, and its baselines run the same way: all
    // on one processor, or each thread on its own.
    const std::string where = place == "one" ? " [all threads on one processor]"
                                             : " [each thread on its own processor]";
    auto label = [&](const char *work) { return placed ? std::string(work) + where : std::string(work); };
    auto at_place = [&](RawShape s) {
        if (placed) s.cpus = place == "one" ? 1 : (s.handoff ? 3 : 2);
        return s;
    };
    // The judged baselines block in every wait, as the thread shapes
    // do; the library's host side spins NUV_LINK_SPIN_US first while traffic
    // is recent. So each judged row also has, as information, its baseline
    // with the host side spinning as long before it blocks (the terminal's
    // side never spins, in either).
    auto spinning = [&](RawShape s, bool host_sends) {
        (host_sends ? s.spin_us : s.peer_spin_us) = library_spin_us();
        return s;
    };

    uint16_t port = start_library();
    if (place == "spread") pin_thread(cpus[2]);
    BenchTerminal term(5001, terminal_ip(free_terminal_block(1), 0), port);
    std::string error;
    bool started = term.start(error);
    if (placed) pin_thread(cpus[0]);
    if (!started) {
        std::fprintf(stderr, "nuv_bench: terminal: %s\n", error.c_str());
        return 1;
    }
    if (!wait_linked(1, 10)) {
        std::fprintf(stderr, "nuv_bench: the terminal did not link\n");
        return 1;
    }
    const int32_t dev = 5001;
    auto dir = scratch_dir();
    int failures = 0;

    // send_cmd round trip: "beep" is a 13-byte request and an 8-byte answer.
    // A call crosses three thread hand-offs: the caller's datagram wakes the
    // terminal thread, its answer wakes the link server's receiver, which
    // wakes the caller through the device's event. The target's baseline has
    // the same three; the other shapes stand beside it.
    {
        // The library and its baseline take turns in blocks, so a change in
        // the machine's load during the run falls on both.
        RawShape same;
        same.handoff = true;
        same = at_place(same);
        std::vector<double> lib, raw;
        double lib_cpu_s = 0, raw_cpu_s = 0;
        constexpr long kBlocks = 5;
        for (long b = 0; b < kBlocks; ++b) {
            const long n = cmds / kBlocks + (b < cmds % kBlocks ? 1 : 0);
            double c0 = process_cpu_s();
            for (long i = 0; i < n; ++i) {
                double t0 = now_s();
                int32_t r = Tessel_send_cmd(dev, "beep", 1000);
                lib.push_back(now_s() - t0);
                if (r != TESSEL_OK) ++failures;
            }
            lib_cpu_s += process_cpu_s() - c0;
            c0 = process_cpu_s();
            auto part = raw_exchanges(static_cast<size_t>(n), 1, 13, 8, same);
            raw_cpu_s += process_cpu_s() - c0;
            raw.insert(raw.end(), part.begin(), part.end());
        }
        double lib_cpu = lib_cpu_s * 1e6 / static_cast<double>(cmds);
        double raw_cpu = raw_cpu_s * 1e6 / static_cast<double>(cmds);
        double l50 = percentile(lib, 0.5) * 1e6, l99 = percentile(lib, 0.99) * 1e6;
        double r50 = percentile(raw, 0.5) * 1e6, r99 = percentile(raw, 0.99) * 1e6;
        row(label("`Tessel_send_cmd` round trip (p50 / p99)").c_str(), fmt2("%.0f / %.0f µs", l50, l99),
            fmt2("%.0f / %.0f µs UDP echo 13 → 8 B, ", r50, r99) + describe(same), fmt("p50 ×%.2f", l50 / r50),
            placed ? "-" : "p50 ≤ ×1.2");
        auto shape = [](bool handoff, bool busy, int processors) {
            RawShape s;
            s.handoff = handoff;
            s.busy_poll = busy;
            s.cpus = processors;
            return s;
        };
        // Busy-polling on one processor would only measure the scheduler's time slice.
        for (const RawShape &s : std::vector<RawShape>{shape(false, false, 0), shape(false, false, 1), shape(false, false, 2),
                                  shape(false, true, 2), shape(true, false, 1), shape(true, true, 3)}) {
            if (placed) break;
            auto other = raw_exchanges(static_cast<size_t>(cmds), 1, 13, 8, s);
            std::string work = "`Tessel_send_cmd` p50 beside the raw echo, " + describe(s);
            if (other.empty()) {
                row(work.c_str(), fmt("%.0f µs", l50),
                    "- (" + std::to_string(allowed_cpus().size()) + " processors allowed)", "-", "-");
                continue;
            }
            double o50 = percentile(other, 0.5) * 1e6, o99 = percentile(other, 0.99) * 1e6;
            row(work.c_str(), fmt("%.0f µs", l50), fmt2("%.0f / %.0f µs", o50, o99), fmt("p50 ×%.2f", l50 / o50),
                "-");
        }
        if (!placed && library_spin_us() > 0) {
            const RawShape spun = spinning(same, true);
            auto other = raw_exchanges(static_cast<size_t>(cmds), 1, 13, 8, spun);
            if (!other.empty()) {
                double o50 = percentile(other, 0.5) * 1e6, o99 = percentile(other, 0.99) * 1e6;
                row(("`Tessel_send_cmd` p50 beside the raw echo, " + describe(spun)).c_str(), fmt("%.0f µs", l50),
                    fmt2("%.0f / %.0f µs", o50, o99), fmt("p50 ×%.2f", l50 / o50), "-");
            }
        }
        row(label("CPU per `Tessel_send_cmd` (this process: caller, link server, terminal)").c_str(),
            fmt("%.1f µs", lib_cpu),
            fmt("%.1f µs per raw round trip, ", raw_cpu) + describe(same), fmt("×%.2f", lib_cpu / raw_cpu), "-");
    }

    RawShape crypto;
    crypto.crypto = true;
    crypto = at_place(crypto);
    const RawShape plain_shape = at_place(RawShape{});
    // The library's figure beside the raw window with the same crypto (the
    // target's) and beside plain raw, or the other way round. Half of each
    // baseline's rounds run before the library's transfer and half after, so
    // a change in the machine's load during the run falls on both.
    struct Window {
        size_t rounds;
        int burst;
        size_t out_size, back_size;
        double bytes;
        const char *what;
    };
    // host_sends: the host is the end that sends the window (document), else
    // the one that answers it (download, upload).
    auto window_rows = [&](const char *work, const Window &w, bool crypto_target, bool host_sends,
                           const char *target, auto &&transfer) {
        const size_t first = w.rounds / 2, second = w.rounds - first;
        double with_s = sum(raw_exchanges(first, w.burst, w.out_size, w.back_size, crypto));
        double plain_s = sum(raw_exchanges(first, w.burst, w.out_size, w.back_size, plain_shape));
        double lib = 0;
        std::string lib_text = transfer(lib);
        with_s += sum(raw_exchanges(second, w.burst, w.out_size, w.back_size, crypto));
        plain_s += sum(raw_exchanges(second, w.burst, w.out_size, w.back_size, plain_shape));
        const auto bytes = static_cast<uint64_t>(w.bytes);
        double with = mbps(bytes, with_s), plain = mbps(bytes, plain_s);
        double main_base = crypto_target ? with : plain, other_base = crypto_target ? plain : with;
        std::string main_kind = crypto_target ? ", same crypto" : ", plain UDP";
        std::string other_kind = crypto_target ? ", plain UDP" : ", same crypto";
        const std::string where_kind = placed ? ", " + describe(crypto_target ? crypto : plain_shape) : main_kind;
        row(label(work).c_str(), lib_text, fmt("%.1f MB/s ", main_base) + w.what + where_kind,
            fmt("×%.2f", lib / main_base), placed ? "-" : target);
        if (placed) return;
        std::string beside = std::string(work) + ", beside raw" + other_kind;
        row(beside.c_str(), lib_text, fmt("%.1f MB/s ", other_base) + w.what + other_kind,
            fmt("×%.2f", lib / other_base), "-");
        if (library_spin_us() > 0) {
            const RawShape spun = spinning(crypto_target ? crypto : plain_shape, host_sends);
            double spun_mbps = mbps(bytes, sum(raw_exchanges(w.rounds, w.burst, w.out_size, w.back_size, spun)));
            beside = std::string(work) + ", beside raw" + main_kind + ", host side spinning";
            row(beside.c_str(), lib_text, fmt("%.1f MB/s ", spun_mbps) + w.what + ", " + describe(spun),
                fmt("×%.2f", lib / spun_mbps), "-");
        }
        // Where the two threads run moves a round trip by a factor of several:
        // the same crypto with both ends on one processor.
        RawShape one = crypto;
        one.cpus = 1;
        double near = mbps(bytes, sum(raw_exchanges(w.rounds, w.burst, w.out_size, w.back_size, one)));
        beside = std::string(work) + ", beside raw, same crypto, one processor";
        row(beside.c_str(), lib_text, fmt("%.1f MB/s ", near) + w.what + ", same crypto, one processor",
            fmt("×%.2f", lib / near), "-");
    };

    // Download: the terminal streams "*W" in windows of 10 blocks of 1100 bytes.
    window_rows("download (`Tessel_file_get`, \"*W\" windows of 10 × 1100 B)",
                Window{static_cast<size_t>((dl_bytes + 10999) / 11000), 10, 1100 + 17, 12,
                       static_cast<double>(dl_bytes), "stop-and-wait 10 × 1117 B"},
                true, false, "≥ ×0.9", [&](double &lib) {
                    term.set_download_size(dl_bytes);
                    auto local = dir / "download.bin";
                    double t0 = now_s();
                    int32_t r = Tessel_file_get(dev, "/bench/image.bin", local.string().c_str(), 5000);
                    double t = now_s() - t0;
                    std::error_code ec;
                    bool ok = r == TESSEL_OK && std::filesystem::file_size(local, ec) == dl_bytes;
                    std::filesystem::remove(local, ec);
                    lib = mbps(dl_bytes, t);
                    if (!ok) ++failures;
                    return ok ? fmt("%.1f MB/s", lib) : std::string("FAILED (") + std::to_string(r) + ")";
                });

    // Document: windows of 10 packets of 1024 data bytes (1044 on the wire).
    window_rows("document (`Tessel_send_docfile`, windows of 10 × 1024 B)",
                Window{static_cast<size_t>((doc_bytes + 10239) / 10240), 10, 1044, 56,
                       static_cast<double>(doc_bytes), "stop-and-wait 10 × 1044 B"},
                true, true, "≥ ×0.9", [&](double &lib) {
                    auto local = dir / "document.bin";
                    write_file(local, doc_bytes);
                    double t0 = now_s();
                    int32_t r = Tessel_send_docfile(dev, 1, "bench.doc", local.string().c_str(), 5000);
                    double t = now_s() - t0;
                    bool ok = r == TESSEL_OK && term.document_bytes() == doc_bytes;
                    std::error_code ec;
                    std::filesystem::remove(local, ec);
                    lib = mbps(doc_bytes, t);
                    if (!ok) ++failures;
                    return ok ? fmt("%.1f MB/s", lib)
                              : "FAILED (" + std::to_string(r) + ", " + std::to_string(term.document_bytes()) +
                                    " B)";
                });

    // Upload: the terminal pulls one 1024-byte chunk at a time.
    window_rows("upload (`Tessel_file_send`, one 1024 B chunk per pull)",
                Window{static_cast<size_t>((up_bytes + 1023) / 1024), 1, 12, 1036, static_cast<double>(up_bytes),
                       "stop-and-wait 12 → 1036 B"},
                false, false, "≥ ×0.95", [&](double &lib) {
                    auto local = dir / "upload.bin";
                    write_file(local, up_bytes);
                    double t0 = now_s();
                    int32_t r = Tessel_file_send(dev, local.string().c_str(), "/bench/upload.bin", 5000);
                    double t = now_s() - t0;
                    bool ok = r == TESSEL_OK && term.upload_bytes() == up_bytes;
                    std::error_code ec;
                    std::filesystem::remove(local, ec);
                    lib = mbps(up_bytes, t);
                    if (!ok) ++failures;
                    return ok ? fmt("%.1f MB/s", lib)
                              : "FAILED (" + std::to_string(r) + ", " + std::to_string(term.upload_bytes()) + " B)";
                });

    // Records of one terminal, each acknowledged before the next is sent. The
    // target's baseline is the plain round trip; the same-shape one (three
    // hand-offs: terminal, link server receiver, the host's caller) beside it.
    {
        Tessel_record_mode(0);
        char line[1100];
        int32_t type = 0;
        long got = 0;
        // Half the baseline's rounds before the library's records, half after.
        const RawShape two = at_place(RawShape{});
        auto raw = raw_exchanges(static_cast<size_t>(records / 2), 1, 64, 13, two);
        double t0 = now_s();
        term.push_records(static_cast<uint64_t>(records));
        double end = t0 + 120;
        while (got < records && now_s() < end) {
            if (Tessel_get_record(dev, &type, line, 500) == TESSEL_OK) ++got;
        }
        double t = now_s() - t0;
        auto raw_after = raw_exchanges(static_cast<size_t>(records - records / 2), 1, 64, 13, two);
        raw.insert(raw.end(), raw_after.begin(), raw_after.end());
        RawShape same;
        same.handoff = true;
        auto raw3 = placed ? std::vector<double>{} : raw_exchanges(static_cast<size_t>(records), 1, 64, 13, same);
        double lib = got / t, base = static_cast<double>(raw.size()) / sum(raw);
        double base3 = raw3.empty() ? 0 : static_cast<double>(raw3.size()) / sum(raw3);
        std::string lib_text =
            got == records ? fmt("%.0f records/s", lib) : "FAILED (" + std::to_string(got) + " records)";
        row(label("records from one terminal, acknowledged one by one").c_str(), lib_text,
            fmt("%.0f /s (1 / round trip 64 → 13 B), ", base) + describe(two), fmt("×%.2f", lib / base),
            placed ? "-" : "≥ ×0.9");
        if (!placed)
            row("records from one terminal, beside the raw echo of the same shape", lib_text,
                fmt("%.0f /s (1 / round trip 64 → 13 B), ", base3) + describe(same), fmt("×%.2f", lib / base3),
                "-");
        if (!placed && library_spin_us() > 0) {
            const RawShape spun = spinning(two, false);
            auto raw_spun = raw_exchanges(static_cast<size_t>(records), 1, 64, 13, spun);
            double base_spun = raw_spun.empty() ? 0 : static_cast<double>(raw_spun.size()) / sum(raw_spun);
            row("records from one terminal, beside the raw round trip with the host side spinning", lib_text,
                fmt("%.0f /s (1 / round trip 64 → 13 B), ", base_spun) + describe(spun),
                fmt("×%.2f", base_spun > 0 ? lib / base_spun : 0), "-");
        }
        if (got != records) ++failures;
    }

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    term.stop();
    return failures == 0 ? 0 : 1;
}

// ---- the cost of the spin ----------------------------------------------------

// Write calls the process has made to files and pipes (the kernel's syscw;
// datagram sends are not among them); -1 where the system does not say.
long long file_write_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// send_cmd and records of one terminal as in `transfers`, each with the CPU
// time the process spends per operation (library, link server and the
// in-process terminal together), under NUV_LINK_SPIN_US as set.
int run_spin() {
    const long cmds = env_long("NUV_BENCH_CMDS", 5000);
    const long records = env_long("NUV_BENCH_RECORDS", 20000);
    const char *setting = std::getenv("NUV_LINK_SPIN_US");
    const std::string spin = !setting || !*setting ? "spin 50 µs (default)"
                             : std::strcmp(setting, "0") == 0 ? std::string("spin off")
                                                               : std::string("spin ") + setting + " µs";
    uint16_t port = start_library();
    BenchTerminal term(5001, terminal_ip(free_terminal_block(1), 0), port);
    std::string error;
    if (!term.start(error) || !wait_linked(1, 10)) {
        std::fprintf(stderr, "nuv_bench: the terminal did not link %s\n", error.c_str());
        return 1;
    }
    const int32_t dev = 5001;
    int failures = 0;
    {
        std::vector<double> lib;
        double c0 = process_cpu_s();
        for (long i = 0; i < cmds; ++i) {
            double t0 = now_s();
            if (Tessel_send_cmd(dev, "beep", 1000) != TESSEL_OK) ++failures;
            lib.push_back(now_s() - t0);
        }
        double cpu_us = (process_cpu_s() - c0) / static_cast<double>(cmds) * 1e6;
        double l50 = percentile(lib, 0.5) * 1e6;
        row(("`Tessel_send_cmd` p50 and CPU per call, " + spin).c_str(), fmt2("%.0f µs; %.1f µs CPU", l50, cpu_us),
            "-", "-", "-");
    }
    {
        Tessel_record_mode(0);
        char line[1100];
        int32_t type = 0;
        long got = 0;
        double t0 = now_s(), c0 = process_cpu_s();
        term.push_records(static_cast<uint64_t>(records));
        double end = t0 + 120;
        while (got < records && now_s() < end) {
            if (Tessel_get_record(dev, &type, line, 500) == TESSEL_OK) ++got;
        }
        double t = now_s() - t0;
        double cpu_us = got ? (process_cpu_s() - c0) / static_cast<double>(got) * 1e6 : 0;
        row(("records from one terminal and CPU per record, " + spin).c_str(),
            got == records ? fmt2("%.0f records/s; %.1f µs CPU", got / t, cpu_us)
                           : "FAILED (" + std::to_string(got) + " records)",
            "-", "-", "-");
        if (got != records) ++failures;
    }
    {
        const uint64_t dl_bytes = static_cast<uint64_t>(env_long("NUV_BENCH_DOWNLOAD_MB", 64)) << 20;
        term.set_download_size(dl_bytes);
        auto dir = scratch_dir();
        auto local = dir / "download.bin";
        const double windows = static_cast<double>((dl_bytes + 10999) / 11000);
        long long w0 = file_write_calls();
        double t0 = now_s(), c0 = process_cpu_s();
        int32_t r = Tessel_file_get(dev, "/bench/image.bin", local.string().c_str(), 5000);
        double t = now_s() - t0, cpu = process_cpu_s() - c0;
        long long writes = file_write_calls() - w0;
        std::error_code ec;
        bool ok = r == TESSEL_OK && std::filesystem::file_size(local, ec) == dl_bytes;
        std::filesystem::remove_all(dir, ec);
        row(("download, CPU and file writes per window of 10 × 1100 B, " + spin).c_str(),
            ok ? fmt2("%.1f MB/s; %.1f µs CPU", mbps(dl_bytes, t), cpu / windows * 1e6) +
                     fmt("; %.2f writes", w0 < 0 ? -1.0 : static_cast<double>(writes) / windows)
               : std::string("FAILED (") + std::to_string(r) + ")",
            "-", "-", "-");
        if (!ok) ++failures;
    }
    term.stop();
    return failures == 0 ? 0 : 1;
}

// CPU seconds of one seal and one open of a session datagram of `size` bytes.
double crypto_us_per_datagram(size_t size) {
    link::Key32 key{};
    key[0] = 7;
    std::vector<uint8_t> plain(size, 0x42), opened;
    const int rounds = 20000;
    double c0 = thread_cpu_s();
    size_t ok = 0;
    for (int i = 0; i < rounds; ++i) {
        auto sealed = link::seal_session(key, link::Kind::kData, 1, static_cast<uint64_t>(i) + 1,
                                         plain.data(), plain.size());
        ok += link::open_session(key, sealed.data(), sealed.size(), opened) ? 1 : 0;
    }
    double per_pair = (thread_cpu_s() - c0) / rounds * 1e6;
    if (ok != static_cast<size_t>(rounds)) std::fprintf(stderr, "nuv_bench: crypto check failed\n");
    return per_pair / 2;  // each datagram is sealed on one side and opened on the other
}

// ---- many terminals, one host thread ---------------------------------------

int run_many() {
    const long count = env_long("NUV_BENCH_TERMINALS", 200);
    const double seconds = static_cast<double>(env_long("NUV_BENCH_SECONDS", 5));
    // The same shape raw: a thread per terminal; a receiver that queues and
    // one thread that answers, as the link server and the host thread do. Half
    // its time before the library's and half after, so a change in the
    // machine's load falls on both.
    const auto raw_before = raw_many_threads(static_cast<int>(count), 64, 13, seconds / 2);
    uint16_t port = start_library();
    Tessel_record_mode(0);
    Farm farm;
    if (!farm.start(count, port, 20001, true, 300) || !wait_linked(static_cast<size_t>(count), 60)) {
        std::fprintf(stderr, "nuv_bench: the farm of %ld terminals did not link\n", count);
        return 1;
    }
    // One host thread takes every record: select the terminal, then its line.
    char line[1100];
    auto take = [&](double for_s, uint64_t &got) {
        double end = now_s() + for_s;
        while (now_s() < end) {
            int32_t dev = 0, type = 0;
            if (Tessel_select_record(&dev, 100) != TESSEL_OK) continue;
            if (Tessel_get_record(dev, &type, line, 0) == TESSEL_OK) ++got;
        }
    };
    uint64_t warm = 0, got = 0;
    take(0.5, warm);
    double t0 = now_s(), c0 = process_cpu_s();
    take(seconds, got);
    double t = now_s() - t0, cpu = process_cpu_s() - c0;
    farm.stop();

    auto raw = raw_many_threads(static_cast<int>(count), 64, 13, seconds / 2);
    // Either half failing (no rate) fails the baseline rather than halving it.
    raw.exchanges_per_s = raw.exchanges_per_s > 0 && raw_before.exchanges_per_s > 0
                              ? (raw.exchanges_per_s + raw_before.exchanges_per_s) / 2
                              : 0;
    raw.peer_cpu_us_per_datagram = (raw.peer_cpu_us_per_datagram + raw_before.peer_cpu_us_per_datagram) / 2;
    auto one_thread = raw_many_clients(static_cast<int>(count), 64, seconds);
    double lib = static_cast<double>(got) / t;
    char work[96];
    std::snprintf(work, sizeof work, "records from %ld terminals into one host thread", count);
    row(work, fmt("%.0f records/s", lib),
        fmt("%.0f exchanges/s 64 → 13 B, a thread per terminal, receiver + answering thread", raw.exchanges_per_s),
        fmt("×%.2f", lib / raw.exchanges_per_s), "≥ ×0.8");
    std::snprintf(work, sizeof work, "records from %ld terminals, beside one polling client thread", count);
    row(work, fmt("%.0f records/s", lib),
        fmt("%.0f exchanges/s 64 → 64 B, one client thread polls all, one echo thread", one_thread.exchanges_per_s),
        fmt("×%.2f", lib / one_thread.exchanges_per_s), "-");

    // Each record is one datagram in and one acknowledgement out.
    double per_dgram = got ? cpu * 1e6 / static_cast<double>(2 * got) : 0;
    double crypto = crypto_us_per_datagram(64);
    row("link server + library: CPU per datagram (with crypto / without)",
        fmt2("%.1f / %.1f µs", per_dgram, per_dgram - crypto),
        fmt("%.1f µs plain sendto/recvfrom (receiver + answering thread)", raw.peer_cpu_us_per_datagram),
        fmt("×%.1f", per_dgram / raw.peer_cpu_us_per_datagram), "-");
    return got > 0 ? 0 : 1;
}

// ---- scale ----------------------------------------------------------------

// CPU seconds the farm's processes have used so far (utime + stime of each).
double farm_cpu_s(const Farm &farm) {
    double total = 0;
    for (pid_t pid : farm.pids()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < text.size() && fields.size() < 13) {
            size_t space = text.find(' ', at);
            fields.push_back(text.substr(at, space - at));
            at = space == std::string::npos ? text.size() : space + 1;
        }
        if (fields.size() < 13) continue;
        // Fields 14 and 15 of stat; the 11th and 12th after the state.
        total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// A large site's link settings, set before the library starts: the host may
// do this many key exchanges a second (a site coming back after a host
// restart links at that pace), and idle links get a ping every so often.
void large_site_settings() {
    setenv("NUV_LINK_HANDSHAKE_RATE", "20000", 0);
}

int run_scale(long count) {
    const long cmds = env_long("NUV_BENCH_SCALE_CMDS", 4000);
    const double idle_s = static_cast<double>(env_long("NUV_BENCH_SCALE_IDLE_SECONDS", 5));
    large_site_settings();
    uint16_t port = start_library();
    // Let the library's threads settle before the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long rss0 = rss_bytes();
    Farm farm;
    double t0 = now_s();
    if (!farm.start(count, port, 100001, false, 600)) {
        std::fprintf(stderr, "nuv_bench: the farm of %ld terminals did not start\n", count);
        return 1;
    }
    double started_s = now_s() - t0;
    bool all = farm.wait_linked(240);
    double link_s = now_s() - t0;
    // Idle: every terminal linked, nothing to do but keep the links alive.
    double h0 = process_cpu_s(), f0 = farm_cpu_s(farm), w0 = now_s();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
    double wall = now_s() - w0;
    double host_idle = (process_cpu_s() - h0) / wall * 100, farm_idle = (farm_cpu_s(farm) - f0) / wall * 100;
    long rss1 = rss_bytes();
    // send_cmd under load: four host threads command random terminals at once.
    std::vector<std::vector<double>> lat(4);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            std::mt19937 rng(static_cast<uint32_t>(k + 1));
            std::uniform_int_distribution<long> pick(0, count - 1);
            for (long i = 0; i < cmds / 4; ++i) {
                int32_t dev = static_cast<int32_t>(100001 + pick(rng));
                double s = now_s();
                if (Tessel_send_cmd(dev, "beep", 1000) != TESSEL_OK) failures.fetch_add(1);
                lat[static_cast<size_t>(k)].push_back(now_s() - s);
            }
        });
    }
    for (auto &t : threads) t.join();
    std::vector<double> merged;
    for (auto &v : lat) merged.insert(merged.end(), v.begin(), v.end());
    const size_t processes = farm.processes();
    double s0 = now_s();
    farm.stop();
    double stop_s = now_s() - s0;
    double p50 = percentile(merged, 0.5) * 1e6, p99 = percentile(merged, 0.99) * 1e6;
    double per_entry = static_cast<double>(rss1 - rss0) / static_cast<double>(count) / 1024;
    char work[160];
    std::snprintf(work, sizeof work, "%ld virtual terminals linked (%zu farm process%s%s)", count, processes,
                  processes == 1 ? "" : "es", "; NUV_LINK_HANDSHAKE_RATE 20000");
    std::string lib = all ? fmt("link all %.2f s", link_s) : std::string("NOT ALL LINKED");
    lib += fmt(" (farm started %.2f s)", started_s);
    lib += fmt2("; send_cmd p50 / p99 %.0f / %.0f µs", p50, p99);
    if (failures.load()) lib += "; " + std::to_string(failures.load()) + " failed";
    lib += fmt("; host RSS %.2f KB per entry", per_entry);
    lib += fmt2("; idle CPU host %.0f %%, farm %.0f %% of a processor", host_idle, farm_idle);
    lib += fmt("; farm stopped in %.2f s", stop_s);
    row(work, lib, "-", "-", "all linked, p99 < 5 ms, memory < 4 KB",
        {{"linked", all ? 1.0 : 0.0, ">=", 1.0},
         {"failed send_cmd", static_cast<double>(failures.load()), "<=", 0.0},
         {"p99 ms", p99 / 1000, "<", 5.0},
         {"KB per entry", per_entry, "<", 4.0}});
    return all && failures.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace nuv::bench

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "transfers") return nuv::bench::run_transfers();
    if (mode == "many") return nuv::bench::run_many();
    if (mode == "scale" && argc > 2 && std::atol(argv[2]) > 0)
        return nuv::bench::run_scale(std::atol(argv[2]));
    if (mode == "farm") return nuv::bench::run_farm(argc, argv);
    if (mode == "loss") {
        return nuv::bench::run_loss([] { return nuv::bench::start_library(); });
    }
    if (mode == "spin") return nuv::bench::run_spin();
    std::fprintf(stderr, "usage: nuv_bench transfers | many | scale COUNT | loss | spin\n");
    return 2;
}
