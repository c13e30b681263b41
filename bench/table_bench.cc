// The library's inner loops on their own: a device lookup at several table
// sizes and the byte sum over upload-sized and firmware-sized blocks. Runs the
// library's core in-process; nothing is sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/byte_sum.h"
#include "core/runtime.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point start, long ops) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(ops);
}

// Makes each round read the block again instead of reusing the last result.
inline void clobber(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

[[gnu::noinline]] uint32_t byte_loop(const uint8_t *data, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += data[i];
    return sum;
}

}  // namespace

int main() {
    std::mt19937 rng(7);
    std::vector<uint32_t> ids;
    uint32_t made = 0;
    for (long size : {1000L, 20000L, 100000L}) {
        while (made < size) {
            const uint32_t id = 300000u + made++;
            nuv::runtime().table.find_or_create(id);
            ids.push_back(id);
        }
        std::vector<uint32_t> probes(1 << 16);
        for (auto &p : probes) p = ids[rng() % ids.size()];
        constexpr long kLookups = 2000000;
        uintptr_t sink = 0;
        const auto start = Clock::now();
        for (long i = 0; i < kLookups; ++i) {
            sink += reinterpret_cast<uintptr_t>(nuv::runtime().table.find(probes[i & 0xFFFF]));
        }
        const std::string work = "device lookup, " + std::to_string(size) + " entries";
        nuv::bench::row(work.c_str(), nuv::bench::fmt("%.1f ns", ns_since(start, kLookups)), "-", "-", "-");
        if (sink == 0) return 1;
    }
    for (size_t block : {size_t{1024}, size_t{1} << 20}) {
        std::vector<uint8_t> data(block);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        const long rounds = static_cast<long>((256u << 20) / block);
        uint32_t sum = 0;
        auto start = Clock::now();
        for (long i = 0; i < rounds; ++i) {
            clobber(data.data());
            sum += nuv::byte_sum(data.data(), data.size());
        }
        const double ns = ns_since(start, rounds);
        // The byte-by-byte loop the library used before, as the baseline.
        uint32_t plain = 0;
        start = Clock::now();
        for (long i = 0; i < rounds; ++i) {
            clobber(data.data());
            plain += byte_loop(data.data(), data.size());
        }
        const double plain_ns = ns_since(start, rounds);
        const std::string work = "byte sum, " + std::to_string(block) + " B blocks";
        nuv::bench::row(work.c_str(), nuv::bench::fmt("%.2f GB/s", static_cast<double>(block) / ns),
                        nuv::bench::fmt("byte loop %.2f GB/s", static_cast<double>(block) / plain_ns),
                        nuv::bench::fmt("×%.1f", plain_ns / ns), "-");
        if (sum != plain) return 1;
    }
    return 0;
}
