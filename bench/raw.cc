#include "raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace nuv::bench {
namespace {

double clock_s(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

sockaddr_in loopback(uint16_t port, uint32_t ip = 0x7F000001u) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

// A bound UDP socket on loopback with a receive time-out; -1 on failure.
int bound_socket(uint16_t &port, int timeout_ms) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

}  // namespace

double now_s() {
    return clock_s(CLOCK_MONOTONIC);
}
double thread_cpu_s() {
    return clock_s(CLOCK_THREAD_CPUTIME_ID);
}
double process_cpu_s() {
    return clock_s(CLOCK_PROCESS_CPUTIME_ID);
}

uint16_t free_port() {
    uint16_t port = 0;
    int s = bound_socket(port, 0);
    if (s >= 0) close(s);
    return port;
}

long rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return 0;
}

double percentile(std::vector<double> &values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

std::vector<double> raw_exchanges(size_t exchanges, int burst, size_t out_size, size_t back_size) {
    std::vector<double> out;
    uint16_t peer_port = 0, client_port = 0;
    int peer = bound_socket(peer_port, 50), client = bound_socket(client_port, 200);
    if (peer < 0 || client < 0) {
        std::fprintf(stderr, "raw: cannot open loopback sockets\n");
        if (peer >= 0) close(peer);
        if (client >= 0) close(client);
        return out;
    }
    std::atomic<bool> stop{false};
    // The peer answers once it holds every datagram of the round (by the
    // round number in bytes 0-3 and the slot in byte 4).
    std::thread echo([&] {
        std::vector<uint8_t> buf(65536), answer(std::max<size_t>(back_size, 8));
        uint32_t round = 0;
        uint32_t have = 0;
        while (!stop.load()) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(peer, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 5) continue;
            uint32_t r;
            std::memcpy(&r, buf.data(), 4);
            if (r != round) {
                round = r;
                have = 0;
            }
            have |= 1u << (buf[4] & 31);
            if (have != (1u << burst) - 1) continue;
            std::memcpy(answer.data(), &r, 4);
            sendto(peer, answer.data(), back_size, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
    sockaddr_in to = loopback(peer_port);
    std::vector<uint8_t> msg(std::max<size_t>(out_size, 8), 0x5A), buf(65536);
    out.reserve(exchanges);
    for (uint32_t round = 1; round <= exchanges; ++round) {
        double t0 = now_s();
        for (int tries = 0; tries < 20; ++tries) {
            for (int slot = 0; slot < burst; ++slot) {
                std::memcpy(msg.data(), &round, 4);
                msg[4] = static_cast<uint8_t>(slot);
                sendto(client, msg.data(), out_size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
            ssize_t n = recv(client, buf.data(), buf.size(), 0);
            uint32_t r = 0;
            if (n >= 4) std::memcpy(&r, buf.data(), 4);
            if (n >= 4 && r == round) break;
        }
        out.push_back(now_s() - t0);
    }
    stop.store(true);
    echo.join();
    close(peer);
    close(client);
    return out;
}

ManyClients raw_many_clients(int clients, size_t size, double seconds) {
    ManyClients result;
    uint16_t peer_port = 0;
    int peer = bound_socket(peer_port, 50);
    if (peer < 0) return result;
    std::vector<int> socks;
    for (int i = 0; i < clients; ++i) {
        uint16_t p = 0;
        int s = bound_socket(p, 0);
        if (s < 0) break;
        socks.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> handled{0};
    double peer_cpu = 0;
    std::thread echo([&] {
        std::vector<uint8_t> buf(2048);
        double c0 = thread_cpu_s();
        uint64_t count = 0;
        while (!stop.load()) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(peer, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) continue;
            sendto(peer, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
            ++count;
        }
        peer_cpu = thread_cpu_s() - c0;
        handled.store(count);
    });
    // The clients: one thread polls every socket and sends each one its next
    // request as soon as its answer is in.
    sockaddr_in to = loopback(peer_port);
    std::vector<uint8_t> msg(size, 0x33), buf(2048);
    std::vector<pollfd> fds;
    for (int s : socks) {
        fds.push_back({s, POLLIN, 0});
        sendto(s, msg.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    uint64_t answered = 0;
    double t0 = now_s(), end = t0 + seconds, last_resend = t0;
    while (now_s() < end) {
        int ready = poll(fds.data(), fds.size(), 20);
        if (ready <= 0) {
            // A lost datagram: every client sends again, so none stays silent.
            if (now_s() - last_resend > 0.2) {
                for (int s : socks)
                    sendto(s, msg.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                last_resend = now_s();
            }
            continue;
        }
        for (auto &f : fds) {
            if (!(f.revents & POLLIN)) continue;
            if (recv(f.fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
                ++answered;
                sendto(f.fd, msg.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
        }
    }
    double elapsed = now_s() - t0;
    stop.store(true);
    echo.join();
    for (int s : socks) close(s);
    close(peer);
    result.exchanges_per_s = static_cast<double>(answered) / elapsed;
    uint64_t h = handled.load();
    if (h > 0) result.peer_cpu_us_per_datagram = peer_cpu * 1e6 / static_cast<double>(2 * h);
    return result;
}

}  // namespace nuv::bench
