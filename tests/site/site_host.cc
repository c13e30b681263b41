// site_host: the host of the site test, a small host application written on
// the C interface alone. It finds terminals by broadcast, links them, sends
// them commands, takes their records, and prints one line per event on
// standard output for the script that built the site to read:
//
//   ready ms=T
//   found dev=ID ip=A round=R               a search answer, first time seen
//   search found=N rounds=R ms=T
//   linked dev=ID ms=T                      first link of ID in this process
//   relinked dev=ID ms=T                    a later link of the same ID
//   all-linked count=N ms=T                 --expect terminals linked
//   link-timeout count=N of=M ms=T
//   cmd-summary group=G ok=N of=M first_ok=F calls=C p50_us=A p99_us=B max_us=C ms=T
//   cmd-failed group=G dev=ID result=R
//   online dev=ID online=0|1                after the idle time
//   phase name=P ms=T
//   record dev=ID type=T ms=T line=TEXT     every line taken, then acknowledged
//
// "ms" is milliseconds since the program started. The link key comes from
// NUV_LINK_KEY; the broadcast address from NUV_LINK_BROADCAST (read by the
// link server).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NUV_link_api.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();  // constant after start-up

// Set by the signal handler; read by every loop.
std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) {
    g_stop = true;
}

long long ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
}

// Guards standard output, so the event lines of several threads never mix.
std::mutex g_out_lock;
void emit(const char *format, ...) {
    std::lock_guard<std::mutex> guard(g_out_lock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Options {
    std::string bind = "0.0.0.0";
    int port = 5010;
    int expect = 0;         // terminals that should link in all
    int search_expect = 0;  // terminals a broadcast search should find
    int search_rounds = 8;
    int search_ms = 700;
    int link_ms = 30000;    // bound on linking them all
    int commands = 4;       // commands per terminal and group
    int idle_ms = 0;        // quiet time before the idle group is tried again
    long long idle_from = 0, idle_count = 0;
    int threads = 8;
    int cmd_timeout_ms = 3000;
    long long run_ms = 240000;  // the process ends by itself after this
    bool follow = false;        // only wait for links and take records
};

// Devices linked so far, with the time of their first link. Guarded by g_links_lock.
std::mutex g_links_lock;
std::map<int32_t, long long> g_linked;

// Waits for link reports for as long as the program runs; every link, by a
// connect or by the terminal itself, raises one.
void watch_links() {
    while (!g_stop) {
        int32_t id = 0;
        if (Tessel_get_wait_online(&id, 200) != 0 || id <= 0) continue;
        long long t = ms_now();
        bool first;
        {
            std::lock_guard<std::mutex> guard(g_links_lock);
            first = g_linked.emplace(id, t).second;
        }
        emit("%s dev=%d ms=%lld", first ? "linked" : "relinked", id, t);
    }
}

size_t linked_count() {
    std::lock_guard<std::mutex> guard(g_links_lock);
    return g_linked.size();
}

std::vector<int32_t> linked_ids() {
    std::lock_guard<std::mutex> guard(g_links_lock);
    std::vector<int32_t> ids;
    for (const auto &[id, t] : g_linked) ids.push_back(id);
    return ids;
}

// Takes every record line, prints it, and only then acknowledges it, so a
// host killed in between sees the record again after it starts anew.
void take_records() {
    Tessel_record_mode(1);
    while (!g_stop) {
        int32_t dev = 0;
        if (Tessel_select_record(&dev, 200) != 0) continue;
        int32_t type = 0;
        char line[TESSEL_REPLY_TEXT_SIZE + 3] = {};
        while (!g_stop && Tessel_get_record(dev, &type, line, 0) == 0) {
            emit("record dev=%d type=%d ms=%lld line=%s", dev, type, ms_now(), line);
            Tessel_record_ack(dev);
        }
    }
}

std::string ip_text(uint32_t network_order) {
    const auto *b = reinterpret_cast<const uint8_t *>(&network_order);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// Runs work(i) for i in [0, n) on a few threads.
template <typename Work>
void in_parallel(size_t n, int threads, Work work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t i; !g_stop && (i = next++) < n;) work(i);
        });
    for (auto &t : pool) t.join();
}

// Broadcast searches until the expected number answered or the rounds run
// out: one search is one datagram each way, which loss on the links can take.
std::map<int32_t, std::string> search(const Options &o) {
    std::map<int32_t, std::string> found;
    const long long t0 = ms_now();
    int round = 0;
    while (!g_stop && round < o.search_rounds && static_cast<int>(found.size()) < o.search_expect) {
        ++round;
        Tessel_search_go(o.search_ms);
        int32_t id = 0, type = 0;
        DeviceInfo info{};
        while (Tessel_search_get(&id, &type, &info) == 0) {
            if (id <= 0) continue;
            std::string ip = ip_text(info.ip);
            if (found.emplace(id, ip).second) emit("found dev=%d ip=%s round=%d", id, ip.c_str(), round);
        }
    }
    emit("search found=%zu rounds=%d ms=%lld", found.size(), round, ms_now() - t0);
    return found;
}

void connect_all(const Options &o, const std::map<int32_t, std::string> &found) {
    std::vector<std::string> addresses;
    for (const auto &[id, ip] : found) addresses.push_back(ip);
    in_parallel(addresses.size(), o.threads, [&](size_t i) {
        int32_t r = 0;
        for (int attempt = 0; attempt < 3 && !g_stop; ++attempt) {
            r = Tessel_connect_dev(addresses[i].c_str(), 3350, 3000);
            if (r > 0) return;
        }
        emit("connect-failed ip=%s result=%d", addresses[i].c_str(), r);
    });
}

bool wait_linked(const Options &o) {
    const long long deadline = ms_now() + o.link_ms;
    while (!g_stop && static_cast<int>(linked_count()) < o.expect && ms_now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t n = linked_count();
    if (static_cast<int>(n) >= o.expect) {
        long long last = 0;
        {
            std::lock_guard<std::mutex> guard(g_links_lock);
            for (const auto &[id, t] : g_linked) last = std::max(last, t);
        }
        emit("all-linked count=%zu ms=%lld", n, last);
        return true;
    }
    emit("link-timeout count=%zu of=%d ms=%lld", n, o.expect, ms_now());
    return false;
}

// Sends o.commands echo commands to each device, one device per thread at a
// time, and prints the round-trip figures. Each answer must carry the text
// sent. A request goes out twice at most, so on lossy links a call can fail
// with both tries lost; like a host application, this one calls again, up to
// three calls per command, and counts the first calls that succeeded apart.
void command_round(const Options &o, const char *group, const std::vector<int32_t> &ids) {
    std::mutex lock;  // guards times and the counts below
    std::vector<long long> times;
    int ok = 0, first_ok = 0, calls = 0;
    in_parallel(ids.size(), o.threads, [&](size_t i) {
        for (int k = 0; k < o.commands && !g_stop; ++k) {
            std::string text = "site-" + std::to_string(ids[i]) + "-" + std::to_string(k);
            std::string cmd = "echo " + text;
            int32_t r = 0;
            char reply[TESSEL_REPLY_TEXT_SIZE] = {};
            for (int call = 0; call < 3 && !g_stop; ++call) {
                int32_t value = 0;
                reply[0] = '\0';
                auto t0 = Clock::now();
                r = Tessel_send_cmd_ret(ids[i], cmd.c_str(), &value, reply, o.cmd_timeout_ms);
                long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                std::lock_guard<std::mutex> guard(lock);
                ++calls;
                if (r == 0 && text == reply) {
                    times.push_back(us);
                    ++ok;
                    if (call == 0) ++first_ok;
                    break;
                }
            }
            if (r != 0 || text != reply)
                emit("cmd-failed group=%s dev=%d result=%d reply=%.40s", group, ids[i], r, reply);
        }
    });
    std::sort(times.begin(), times.end());
    auto at = [&](double q) { return times.empty() ? 0 : times[static_cast<size_t>(q * (times.size() - 1))]; };
    emit("cmd-summary group=%s ok=%d of=%zu first_ok=%d calls=%d p50_us=%lld p99_us=%lld max_us=%lld ms=%lld",
         group, ok, ids.size() * static_cast<size_t>(o.commands), first_ok, calls, at(0.5), at(0.99),
         times.empty() ? 0 : times.back(), ms_now());
}

void sleep_ms(long long ms) {
    const long long until = ms_now() + ms;
    while (!g_stop && ms_now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int usage(const char *text) {
    std::fprintf(stderr, "site_host: %s\n", text);
    return 2;
}

bool number(const char *text, long long min, long long max, long long &out) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (!*text || *end || errno || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--follow") {
            o.follow = true;
            continue;
        }
        if (i + 1 >= argc) return usage(("option " + opt + " needs a value").c_str());
        const char *v = argv[++i];
        long long n = 0;
        auto int_opt = [&](int &field, long long min, long long max) {
            if (!number(v, min, max, n)) return false;
            field = static_cast<int>(n);
            return true;
        };
        bool good = true;
        if (opt == "--bind") o.bind = v;
        else if (opt == "--port") good = int_opt(o.port, 1, 65535);
        else if (opt == "--expect") good = int_opt(o.expect, 0, 100000);
        else if (opt == "--search-expect") good = int_opt(o.search_expect, 0, 100000);
        else if (opt == "--search-rounds") good = int_opt(o.search_rounds, 1, 100);
        else if (opt == "--search-ms") good = int_opt(o.search_ms, 200, 60000);
        else if (opt == "--link-ms") good = int_opt(o.link_ms, 0, 600000);
        else if (opt == "--commands") good = int_opt(o.commands, 0, 10000);
        else if (opt == "--idle-ms") good = int_opt(o.idle_ms, 0, 600000);
        else if (opt == "--idle-from") good = number(v, 1, 0xFFFFFFFFll, o.idle_from);
        else if (opt == "--idle-count") good = number(v, 0, 100000, o.idle_count);
        else if (opt == "--threads") good = int_opt(o.threads, 1, 256);
        else if (opt == "--run-ms") good = number(v, 1000, 3600000, o.run_ms);
        else return usage(("unknown option " + opt).c_str());
        if (!good) return usage(("bad value for " + opt + ": " + v).c_str());
    }
    const char *key = std::getenv("NUV_LINK_KEY");
    if (!key || !*key) return usage("set NUV_LINK_KEY");

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    int32_t r = Tessel_init(o.bind.c_str(), o.port, key);
    if (r != 0) {
        std::fprintf(stderr, "site_host: Tessel_init(%s:%d) returned %d\n", o.bind.c_str(), o.port, r);
        return 1;
    }
    emit("ready ms=%lld", ms_now());
    std::thread links(watch_links), records(take_records);
    // Ends the process by itself, so a lost script never leaves it behind.
    std::thread guard([&] {
        sleep_ms(o.run_ms);
        g_stop = true;
    });

    if (!o.follow) {
        auto found = search(o);
        emit("phase name=connect ms=%lld", ms_now());
        connect_all(o, found);
        wait_linked(o);
        command_round(o, "all", linked_ids());
        if (o.idle_count > 0) {
            emit("phase name=idle ms=%lld", ms_now());
            sleep_ms(o.idle_ms);
            std::vector<int32_t> group;
            for (long long id = o.idle_from; id < o.idle_from + o.idle_count; ++id) {
                DeviceInfo info{};
                int32_t online = Tessel_get_online(static_cast<int32_t>(id), 0, &info, 0);
                emit("online dev=%lld online=%d", id, online == 1 ? 1 : 0);
                group.push_back(static_cast<int32_t>(id));
            }
            command_round(o, "idle", group);
        }
        emit("phase name=done ms=%lld", ms_now());
    } else {
        wait_linked(o);
    }

    guard.join();
    links.join();
    records.join();
    emit("stopped ms=%lld", ms_now());
    // The library's own threads keep running; leave without unwinding them.
    std::fflush(stdout);
    std::_Exit(0);
}
