#include "farm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_terminal.h"
#include "link/terminal_pool.h"
#include "raw.h"
#include "support/loopback.h"

extern char **environ;

namespace nuv::bench {
namespace {

// Descriptors a farm process opens beside its terminals' sockets: standard
// streams, the pool's epoll and wake-up descriptors, and some to spare.
constexpr long kOtherFiles = 64;
// A process's terminals take one 127.b.0.0/16 block (250 addresses of each /24).
constexpr long kMostPerBlock = 60000;

// Raises this process's open-file limit to its hard limit; returns that.
long raise_file_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(r.rlim_cur);
}

// Loopback blocks for the processes: each free for its terminals, each in
// its own /16, so processes started together never pick the same addresses.
// Empty when there are not enough free blocks.
std::vector<uint32_t> free_blocks(const std::vector<long> &counts) {
    std::vector<uint32_t> bases;
    for (long count : counts) {
        const uint32_t span = terminal_ip(0, static_cast<uint32_t>(count - 1)) + 1;
        uint32_t base = 0;
        for (int attempt = 0; attempt < 20 && base == 0; ++attempt) {
            const uint32_t first = nuv::test::free_address_block(span, link::kDiscoveryPort);
            if (first == 0) break;
            const uint32_t candidate = first - 1;
            if (std::none_of(bases.begin(), bases.end(), [&](uint32_t b) { return b >> 16 == candidate >> 16; }))
                base = candidate;
        }
        if (base == 0) return {};
        bases.push_back(base);
    }
    return bases;
}

}  // namespace

int run_farm(int argc, char **argv) {
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: nuv_bench farm COUNT PORT FIRST_ID RECORDS(0|1) MAX_SECONDS BASE_IP THREADS\n");
        return 2;
    }
    const long count = std::atol(argv[2]);
    const long port = std::atol(argv[3]);
    const long first_id = std::atol(argv[4]);
    const bool records = std::atoi(argv[5]) != 0;
    const long max_s = std::atol(argv[6]);
    const uint32_t base = static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10));
    const int threads = std::atoi(argv[8]);
    const long files = raise_file_limit();
    if (count <= 0 || count > kMostPerBlock || port <= 0 || port > 65535 || first_id <= 0 || max_s <= 0 ||
        (base >> 24) != 127 || threads < 1 || threads > 16) {
        std::fprintf(stderr, "nuv_bench farm: bad arguments\n");
        return 2;
    }
    if (count + kOtherFiles > files) {
        std::fprintf(stderr, "nuv_bench farm: %ld terminals need %ld open files; the limit is %ld\n", count,
                     count + kOtherFiles, files);
        std::printf("failed 0\n");
        return 1;
    }
    // Declared before the terminals: they leave it before it goes.
    link::TerminalPool pool(threads);
    std::vector<std::unique_ptr<BenchTerminal>> terms;
    terms.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
        auto t = std::make_unique<BenchTerminal>(static_cast<uint32_t>(first_id + i),
                                                 terminal_ip(base, static_cast<uint32_t>(i)),
                                                 static_cast<uint16_t>(port), &pool);
        if (records) t->push_records(UINT64_MAX / 2);
        std::string error;
        if (!t->start(error)) {
            std::fprintf(stderr, "nuv_bench farm: terminal %ld: %s\n", i, error.c_str());
            std::printf("failed %ld\n", i);
            std::fflush(stdout);
            return 1;
        }
        terms.push_back(std::move(t));
    }
    std::printf("started %ld\n", count);
    std::fflush(stdout);
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::vector<uint64_t> last(terms.size(), 0);
    double end = now_s() + static_cast<double>(max_s), last_check = now_s();
    bool told_linked = false;
    while (now_s() < end) {
        char c;
        ssize_t n = read(0, &c, 1);
        if (n == 0) break;  // the host closed our stdin
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!told_linked && std::all_of(terms.begin(), terms.end(), [](auto &t) { return t->linked(); })) {
            told_linked = true;
            std::printf("linked %ld\n", count);
            std::fflush(stdout);
        }
        if (records && now_s() - last_check > 0.5) {
            // A record or acknowledgement lost on the busy machine: repeat it.
            for (size_t i = 0; i < terms.size(); ++i) {
                uint64_t p = terms[i]->progress();
                if (p == last[i] && terms[i]->linked()) terms[i]->kick();
                last[i] = p;
            }
            last_check = now_s();
        }
    }
    // Every terminal at once: the loops end, and each terminal then only
    // closes its socket (with a thread per terminal, all are told first and
    // then joined, so their last waits overlap).
    pool.stop();
    for (auto &t : terms) t->request_stop();
    terms.clear();
    return 0;
}

long Farm::per_process() {
    rlimit r{};
    long files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0)
        files = r.rlim_max == RLIM_INFINITY ? 1L << 20 : static_cast<long>(r.rlim_max);
    long most = std::min(files - kOtherFiles, kMostPerBlock);
    if (const char *cap = std::getenv("NUV_BENCH_FARM_MAX"); cap && std::atol(cap) > 0)
        most = std::min(most, std::atol(cap));
    return std::max(most, 1L);
}

bool Farm::start(long count, uint16_t port, long first_id, bool records, long max_s) {
    stop();
    const long per = per_process();
    std::vector<long> counts;
    for (long left = count; left > 0; left -= per) counts.push_back(std::min(left, per));
    const std::vector<uint32_t> bases = free_blocks(counts);
    if (bases.size() != counts.size()) {
        std::fprintf(stderr, "nuv_bench: no free loopback blocks for %zu farm processes\n", counts.size());
        return false;
    }
    // One loop thread per process when there are several: they share the processors anyway.
    const int threads = counts.size() > 1 ? 1 : 2;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    long next_id = first_id;
    for (size_t k = 0; k < counts.size(); ++k) {
        int in[2], out[2];
        // Close-on-exec: a later process must not hold an earlier one's stdin open.
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {self,
                                         "farm",
                                         std::to_string(counts[k]),
                                         std::to_string(port),
                                         std::to_string(next_id),
                                         records ? "1" : "0",
                                         std::to_string(max_s),
                                         std::to_string(bases[k]),
                                         std::to_string(threads)};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Process p;
        int rc = posix_spawn(&p.pid, self.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        p.in = in[1];
        p.out = out[0];
        if (rc != 0) p.pid = 0;
        processes_.push_back(p);
        if (rc != 0) return false;
        next_id += counts[k];
    }
    // They start their terminals at the same time; each says when it is done.
    bool all = true;
    const double deadline = now_s() + static_cast<double>(max_s);
    for (auto &p : processes_)
        if (read_line(p.out, deadline).rfind("started", 0) != 0) all = false;
    return all;
}

bool Farm::wait_linked(double limit_s) {
    const double deadline = now_s() + limit_s;
    bool all = true;
    for (auto &p : processes_)
        if (read_line(p.out, deadline).rfind("linked", 0) != 0) all = false;
    return all;
}

std::string Farm::read_line(int fd, double deadline) {
    std::string line;
    for (;;) {
        const double left = deadline - now_s();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line += c;
    }
}

void Farm::stop() {
    for (auto &p : processes_)
        if (p.in >= 0) close(p.in);
    for (auto &p : processes_) {
        if (p.pid > 0) waitpid(p.pid, nullptr, 0);
        if (p.out >= 0) close(p.out);
    }
    processes_.clear();
}

}  // namespace nuv::bench
