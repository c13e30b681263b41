// The soak: many virtual terminals on loopback over the real link server,
// every one with 10% loss, 5% duplication, 5% reordering and up to 20 ms of
// delay injected in both directions (seeded). Each pushes its records and
// does a download, an upload and a document while the host also queries
// status and sends commands. Checked: every record reaches the host exactly
// once per (dev_id, number) and the terminal saw it acknowledged; every file
// is byte-identical; the run ends by itself; peak memory stays under a bound.
//
// The short run is the ctest case; the long one is by hand:
//   NUV_SOAK_TERMINALS=200 NUV_SOAK_RECORDS=500 build/release/bin/soak_tests
// Other knobs: NUV_SOAK_SEED, NUV_SOAK_DEADLINE_S, NUV_SOAK_MAX_RSS_MB.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/loopback.h"
#include "NUV_link_api.h"
#include "terminal/link_terminal.h"

namespace fs = std::filesystem;
using namespace nuv::sim;
using Clock = std::chrono::steady_clock;

namespace {

using nuv::test::free_port;
using nuv::test::pattern;
using nuv::test::write_file;
using nuv::test::read_file;

// Text and bytes are the same 16-byte key: the text goes to Tessel_init, the bytes into each
// terminal's settings. Change both together.
constexpr char kKeyText[] = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
constexpr uint8_t kKey[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                              0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
// Terminal i has the id kFirstDev + i, and the final search for missing records rebuilds its keys
// from the same sum.
constexpr uint32_t kFirstDev = 50000;
constexpr int kAttempts = 6;  // a host application repeats a call that timed out

#ifdef NUV_SOAK_SANITIZED
// Sanitizers slow every thread several times over: a smaller default run.
constexpr int kDefaultTerminals = 10, kDefaultRecords = 30;
#else
constexpr int kDefaultTerminals = 100, kDefaultRecords = 100;
#endif

// Unset or empty quietly gives the fallback. A malformed or out-of-range value also gives the
// fallback but records a test failure, so a mistyped knob cannot pass as a default run.
int env_int(const char *name, int fallback, int low, int high) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // A value such as "10x" or "abc" leaves end on a character that is not the terminator. One too
    // long for a long is clamped by strtol to the type's limit, which lies outside the ranges used
    // here.
    if (*end != '\0' || n < low || n > high) {
        ADD_FAILURE() << name << "=\"" << v << "\" is not a number from " << low << " to " << high;
        return fallback;
    }
    return static_cast<int>(n);
}

// This is the highest value since the process started, not the current use, so memory freed before
// the call still counts.
long peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;  // kilobytes on Linux
}

// The last check after the loop catches a condition that came true during the final sleep, and
// gives one try even when the time is already past.
bool eventually(const std::function<bool()> &pred, Clock::time_point until) {
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Makes at most kAttempts calls, the first plus five repeats, and returns the result of the last
// one. A call that succeeds with another value than TESSEL_OK must pass it as want.
int32_t retry(const std::function<int32_t()> &call, int32_t want = TESSEL_OK) {
    int32_t r = call();
    for (int i = 1; i < kAttempts && r != want; ++i) r = call();
    return r;
}

// Kept behind a unique_ptr: the atomic member makes a Unit impossible to move or copy, and the
// threads hold references to it.
struct Unit {
    uint32_t dev_id = 0;
    std::string ip;
    fs::path device_root, host_root;
    std::unique_ptr<SimTerminal> terminal;
    // Set by the worker once the link is up; the querier passes over a terminal until then.
    std::atomic<bool> connected{false};
};

TEST(Soak, EveryRecordOnceEveryFileWholeUnderFaults) {
    const int terminals = env_int("NUV_SOAK_TERMINALS", kDefaultTerminals, 1, 2000);
    const int records = env_int("NUV_SOAK_RECORDS", kDefaultRecords, 0, 100000);
    const int seed = env_int("NUV_SOAK_SEED", 20240601, 0, 1 << 30);
    const int deadline_s = env_int("NUV_SOAK_DEADLINE_S", 240, 10, 24 * 3600);
#ifdef NUV_SOAK_SANITIZED
    const int max_rss_mb = env_int("NUV_SOAK_MAX_RSS_MB", 4096, 16, 1 << 20);
#else
    const int max_rss_mb = env_int("NUV_SOAK_MAX_RSS_MB", 1024, 16, 1 << 20);
#endif
    const auto started = Clock::now();
    // The time spent starting terminals counts too. The taker, the querier and the wait for
    // acknowledgements obey this deadline; the workers end through their own bounded retries and
    // waits.
    const auto deadline = started + std::chrono::seconds(deadline_s);

    // Each terminal holds a socket and a few threads.
    rlimit files{};
    // Raises the soft limit to the hard one, as far as a process may go without privileges. If it
    // fails, the run goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    setenv("NUV_LINK_BROADCAST", "off", 1);
    // The terminals' addresses: a loopback block found free for this run.
    const uint32_t net = nuv::test::free_net(static_cast<uint32_t>((terminals - 1) / 200 * 256 + 201));
    setenv("NUV_LINK_SEARCH", nuv::test::ipv4_text(net + 1).c_str(), 1);
    ASSERT_EQ(Tessel_init("127.0.0.1", free_port(), kKeyText), TESSEL_OK);

    fs::path root = fs::temp_directory_path() / ("nuv_soak_" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::vector<std::unique_ptr<Unit>> units;
    for (int i = 0; i < terminals; ++i) {
        auto u = std::make_unique<Unit>();
        u->dev_id = kFirstDev + static_cast<uint32_t>(i);
        // Each 256-address step holds 200 terminals: number 0 gets net + 1, number 199 net + 200,
        // number 200 net + 257. The size asked of free_net follows the same layout, so change both
        // together.
        uint32_t ip = net + (static_cast<uint32_t>(i / 200) << 8) + static_cast<uint32_t>(i % 200) + 1;
        u->ip = format_ipv4(ip);
        u->device_root = root / std::to_string(u->dev_id) / "device";
        u->host_root = root / std::to_string(u->dev_id) / "host";
        fs::create_directories(u->host_root);
        TerminalSettings s;
        s.dev_id = u->dev_id;
        s.serial = "SOAK" + std::to_string(u->dev_id);
        s.ip = ip;
        s.port = 3350;
        std::copy(std::begin(kKey), std::end(kKey), s.key.begin());
        s.directory = u->device_root;
        s.timing.retry_ms = 60;
        s.timing.record_retry_ms = 150;
        s.timing.frame_retry_ms = 300;
        s.timing.status_interval_ms = 1000;
        s.faults.loss = 0.10;
        s.faults.duplicate = 0.05;
        s.faults.reorder = 0.05;
        s.faults.delay_ms = 20;
        // Each terminal gets its own seed, and the same NUV_SOAK_SEED gives the same set again.
        // With at most 2000 terminals, below the factor 1000003, two different run seeds share
        // none.
        s.faults.seed = static_cast<uint64_t>(seed) * 1000003u + static_cast<uint64_t>(i);
        u->terminal = std::make_unique<SimTerminal>(s, nullptr, nullptr);
        std::string error;
        // Fatal assertions are used only up to here, before the threads start. One that returned
        // later would destroy a joinable std::thread, which ends the process.
        ASSERT_TRUE(u->terminal->start(error)) << error;
        units.push_back(std::move(u));
    }

    std::mutex mu;  // guards got, unknown and failures
    // Maps (dev_id, record number) to the number of arrivals, so a repeat raises a count but not
    // the size of the map.
    std::map<std::pair<uint32_t, int>, int> got;
    std::vector<std::string> unknown, failures;
    std::atomic<uint64_t> file_bytes{0}, files_checked{0};
    std::atomic<uint64_t> status_ok{0}, status_calls{0}, command_ok{0}, command_calls{0};
    std::atomic<bool> work_done{false};
    const size_t want_records = static_cast<size_t>(terminals) * static_cast<size_t>(records);
    // Called from the workers, so it collects text under the lock; the test reports it after they
    // have been joined.
    auto fail = [&](const Unit &u, const std::string &what) {
        std::lock_guard<std::mutex> guard(mu);
        failures.push_back(std::to_string(u.dev_id) + ": " + what);
    };

    // The host takes records as they come, from every terminal.
    std::thread taker([&] {
        char text[TESSEL_REPLY_TEXT_SIZE];
        int32_t type = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mu);
                // Ends only when each expected key has been seen and the workers are done, so
                // repeats that arrive meanwhile are still counted. With zero records wanted, the
                // end of the work is enough.
                if (got.size() >= want_records && work_done.load()) return;
            }
            if (Clock::now() > deadline) return;
            int32_t who = 0;
            // A non-zero result leads back to the checks above, so a quiet link does not keep the
            // thread from ending.
            if (Tessel_select_record(&who, 200) != 0) continue;
            while (Tessel_get_record(who, &type, text, 0) == 0) {
                unsigned dev = 0;
                int n = -1;
                // Taken after the record has been fetched, so the lock is not held during the
                // library call.
                std::lock_guard<std::mutex> guard(mu);
                // The id in the text must match the device the library named: "soak 50003 7"
                // handed over for 50004 goes to unknown, not to either device's count.
                if (std::sscanf(text, "soak %u %d", &dev, &n) == 2 && static_cast<int32_t>(dev) == who)
                    ++got[{dev, n}];
                else
                    unknown.push_back(std::to_string(who) + " \"" + text + "\"");
            }
        }
    });

    // The host asks for status and sends commands to linked terminals meanwhile.
    std::thread querier([&] {
        for (size_t i = 0; !work_done.load() && Clock::now() < deadline; ++i) {
            Unit &u = *units[i % units.size()];
            // The short sleep keeps the thread from spinning while few or no terminals are linked.
            if (!u.connected.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            DeviceInfo info{};
            // Counted before the call, so a timeout shows up as a call without an answer. These
            // totals are only printed; no assertion depends on them.
            ++status_calls;
            if (Tessel_get_online(static_cast<int32_t>(u.dev_id), 1, &info, 500) == 1 &&
                info.dev_id == static_cast<int32_t>(u.dev_id))
                ++status_ok;
            int32_t value = 0;
            char text[TESSEL_REPLY_TEXT_SIZE] = {};
            ++command_calls;
            // The reply text must be the echoed word, so an answer that belongs to another request
            // is not counted as good.
            if (Tessel_send_cmd_ret(static_cast<int32_t>(u.dev_id), "echo soak", &value, text, 500) == 0 &&
                std::strcmp(text, "soak") == 0)
                ++command_ok;
        }
    });

    // Workers take the terminals one by one: link, records, download, upload, document.
    std::atomic<size_t> next{0};
    // fetch_add gives each index to exactly one worker, so the steps for one terminal run in order
    // on one thread while up to eight terminals are served at once.
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < units.size();) {
            Unit &u = *units[i];
            const int32_t dev = static_cast<int32_t>(u.dev_id);
            // Connecting returns the device id on success, hence dev as the wanted value. A
            // terminal that fails here is skipped whole: its three files stay uncounted and, if
            // records are wanted, the taker runs on to the deadline.
            if (retry([&] { return Tessel_connect_dev(u.ip.c_str(), 3350, 1000); }, dev) != dev) {
                fail(u, "did not link");
                continue;
            }
            u.connected.store(true);
            // The text must keep the form the taker scans, "soak <dev_id> <number>", or the
            // records end up in unknown.
            for (int n = 0; n < records; ++n)
                u.terminal->behaviour().add_record(
                    make_record(1, "soak " + std::to_string(u.dev_id) + " " + std::to_string(n)));

            // Sizes run from 6000 to 12000 bytes with i, so the transfers do not all end at the
            // same place. The other two files vary likewise.
            Bytes down = pattern(6000 + i % 7 * 1000, u.dev_id);
            write_file(u.device_root / "logs" / "down.bin", down);
            fs::path local = u.host_root / "down.bin";
            if (retry([&] { return Tessel_file_get(dev, "/logs/down.bin", local.c_str(), 1000); }) != 0)
                fail(u, "download failed");
            else if (read_file(local) != down)
                fail(u, "download differs");
            else
                file_bytes += down.size(), ++files_checked;

            Bytes up = pattern(5000 + i % 5 * 1000, u.dev_id + 1);
            write_file(u.host_root / "up.bin", up);
            fs::path device_up = u.device_root / "up" / "up.bin";
            // After a good result the file is polled for up to 5 seconds, so the terminal may
            // finish writing it shortly after the call returns.
            if (retry([&] {
                    return Tessel_file_send(dev, (u.host_root / "up.bin").c_str(), "/up/up.bin", 1000);
                }) != 0)
                fail(u, "upload failed");
            else if (!eventually([&] { return read_file(device_up) == up; },
                                 Clock::now() + std::chrono::seconds(5)))
                fail(u, "upload differs");
            else
                file_bytes += up.size(), ++files_checked;

            Bytes doc = pattern(3000 + i % 3 * 1000, u.dev_id + 2);
            write_file(u.host_root / "doc.wts", doc);
            // Used only in the failure text, to show whether the document differed after one call
            // or after repeats.
            int tries = 0;
            int32_t r = retry([&] {
                ++tries;
                return Tessel_send_att_doc(dev, (u.host_root / "doc.wts").c_str(), 1000);
            });
            if (r != 0)
                fail(u, "document failed: " + std::to_string(r));
            else if (!eventually([&] { return read_file(u.device_root / "qlda.wts") == doc; },
                                 Clock::now() + std::chrono::seconds(5)))
                fail(u, "document differs after " + std::to_string(tries) +
                            " tries: " + std::to_string(read_file(u.device_root / "qlda.wts").size()) +
                            " bytes of " + std::to_string(doc.size()));
            else
                file_bytes += doc.size(), ++files_checked;
        }
    };
    // No more threads than terminals; terminals is at least 1, so the pool is never empty.
    const size_t workers = std::min<size_t>(8, units.size());
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w) pool.emplace_back(work);
    for (auto &t : pool) t.join();
    // The order matters: the flag may rise only after the workers are joined, and the querier and
    // taker need it to leave early. Once both are joined, got, unknown and failures are read
    // without the lock.
    work_done.store(true);
    querier.join();
    taker.join();

    // Every record acknowledged: the terminals hold none and count each one delivered.
    bool acknowledged = eventually(
        [&] {
            // A record can have reached the host while its acknowledgement was lost, so a terminal
            // may still hold it for a while. Hence a wait of up to 20 seconds, cut short by the
            // deadline.
            for (const auto &u : units) {
                auto s = u->terminal->behaviour().summary();
                if (s.records_held != 0 || s.records_delivered != static_cast<uint64_t>(records))
                    return false;
            }
            return true;
        },
        std::min(deadline, Clock::now() + std::chrono::seconds(20)));

    FaultInjector::Counts faults;
    uint64_t duplicates_seen = 0;
    for (const auto &u : units) {
        // The counters live in the terminals, so they are summed before the reset below.
        auto s = u->terminal->behaviour().summary();
        faults.passed += s.faults.passed;
        faults.dropped += s.faults.dropped;
        faults.duplicated += s.faults.duplicated;
        faults.reordered += s.faults.reordered;
        faults.delayed += s.faults.delayed;
        duplicates_seen += s.duplicates_dropped;
    }
    // The terminals go first, because their directories lie under root.
    for (auto &u : units) u->terminal.reset();
    fs::remove_all(root);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    size_t once = 0, repeated = 0;
    // Counts keys, not arrivals: a record that came three times adds one to repeated.
    for (const auto &[key, count] : got) (count == 1 ? once : repeated)++;
    // Printed before the checks, so a failing run shows its figures too.
    std::printf(
        "soak: %d terminals x %d records in %.1f s\n"
        "  records: %zu wanted, %zu delivered exactly once, %zu more than once, %zu unknown; acknowledged: "
        "%s\n"
        "  files: %llu checked byte-identical, %llu bytes\n"
        "  host meanwhile: status %llu/%llu answered, commands %llu/%llu answered\n"
        "  messages through the fault injectors: %llu; dropped %llu, duplicated %llu, reordered %llu, "
        "delayed %llu; duplicates the terminals dropped: %llu\n"
        "  peak RSS: %ld MB\n",
        terminals, records, seconds, want_records, once, repeated, unknown.size(),
        acknowledged ? "all" : "NOT ALL", static_cast<unsigned long long>(files_checked.load()),
        static_cast<unsigned long long>(file_bytes.load()), static_cast<unsigned long long>(status_ok.load()),
        static_cast<unsigned long long>(status_calls.load()),
        static_cast<unsigned long long>(command_ok.load()),
        static_cast<unsigned long long>(command_calls.load()), static_cast<unsigned long long>(faults.passed),
        static_cast<unsigned long long>(faults.dropped), static_cast<unsigned long long>(faults.duplicated),
        static_cast<unsigned long long>(faults.reordered), static_cast<unsigned long long>(faults.delayed),
        static_cast<unsigned long long>(duplicates_seen), peak_rss_mb());

    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector. The check of unknown relies on the same.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    EXPECT_EQ(once, want_records);
    EXPECT_EQ(repeated, 0u);
    EXPECT_TRUE(unknown.empty()) << unknown.front();
    for (int i = 0; i < terminals; ++i)
        for (int n = 0; n < records; ++n)
            if (!got.count({kFirstDev + static_cast<uint32_t>(i), n})) {
                // Only the first missing record is named; setting i to terminals ends the outer
                // loop as well, instead of printing thousands of lines.
                ADD_FAILURE() << "record " << n << " of " << kFirstDev + i << " never arrived";
                i = terminals;
                break;
            }
    EXPECT_TRUE(acknowledged);
    // Download, upload and document for each terminal: 100 terminals give 300.
    EXPECT_EQ(files_checked.load(), static_cast<uint64_t>(terminals) * 3);
    // Without these two checks a run whose injectors did nothing would pass as a test under
    // faults.
    EXPECT_GT(faults.dropped, 0u);
    EXPECT_GT(faults.duplicated, 0u);
    EXPECT_LT(peak_rss_mb(), max_rss_mb);
}

}  // namespace
