// Small helpers of the tests that run real links on loopback: a free port,
// reproducible file contents, whole-file reads and writes, and waiting for a
// condition with a bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nuv::test {

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001u);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The first of `count` consecutive loopback addresses on which `port` was
// free a moment ago: a random 127.b.0.0/16 (b in 64..253), probed address by
// address, so parallel runs of the tests and benchmarks pick different ones
// and an address someone else holds is never used. 0 when none was found.
inline uint32_t free_address_block(uint32_t count, uint16_t port = 3350) {
    if (count == 0 || count > 65000) return 0;
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint32_t base = 0x7F000000u | (64u + rng() % 190u) << 16;
        bool all_free = true;
        for (uint32_t i = 1; i <= count && all_free; ++i) {
            int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(base + i);
            a.sin_port = htons(port);
            all_free = s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (s >= 0) ::close(s);
        }
        if (all_free) return base + 1;
    }
    return 0;
}

inline std::string ipv4_text(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

// The base (127.b.0.0) of a free block with count addresses after it, picked
// once per process; aborts the run when there is none.
inline uint32_t free_net(uint32_t count) {
    static const uint32_t net = [count] {
        uint32_t first = free_address_block(count);
        if (first == 0) {
            std::fprintf(stderr, "no free block of %u loopback addresses\n", count);
            std::abort();
        }
        return first - 1;
    }();
    return net;
}

// n bytes that depend only on seed.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

inline void write_file(const std::filesystem::path &p, const std::vector<uint8_t> &data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True as soon as pred holds; false if it still does not after ms.
inline bool eventually(const std::function<bool()> &pred, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace nuv::test
