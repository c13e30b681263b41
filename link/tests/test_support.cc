/*
 * Opens real loopback sockets and keeps sent datagrams, so tests can replay or forge traffic
 * between the parties of a link. Capture locks around its list, so one thread may record while
 * another looks up; what it returns can go straight to Injector, which sends from an address of
 * its own.
 */
#include "test_support.h"

#include <stdexcept>

namespace nuv::link::test {

uint16_t free_port(const std::vector<uint32_t> &also_on) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Stays open while the other addresses are tried, and closes on return so the caller can
        // bind the port.
        net::UdpSocket probe;
        std::string error;
        if (!probe.open({loopback(0, 1), 0}, false, error)) continue;
        uint16_t port = probe.local().port;
        bool free = true;
        for (uint32_t ip : also_on) {
            net::UdpSocket other;
            if (!other.open({ip, port}, false, error)) {
                free = false;
                break;
            }
        }
        if (free) return port;
    }
    throw std::runtime_error("no free UDP port on loopback");
}

bool wait_for(const std::function<bool()> &done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Catches a condition that came true during the last sleep.
    return done();
}

void Capture::add(Kind kind, const std::vector<uint8_t> &datagram) {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.emplace_back(kind, datagram);
}

std::vector<uint8_t> Capture::get(Kind kind, size_t n) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // n goes down only on a matching kind, so other kinds do not shift the index.
    for (const auto &[k, d] : sent_)
        if (k == kind && n-- == 0) return d;
    return {};
}

size_t Capture::count(Kind kind) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto &entry : sent_) n += entry.first == kind;
    return n;
}

Injector::Injector() {
    std::string error;
    if (!socket_.open({loopback(0, 250), 0}, false, error)) throw std::runtime_error(error);
}

void Injector::send(const std::vector<uint8_t> &datagram, net::Endpoint to) {
    socket_.send(datagram.data(), datagram.size(), to);
}

}  // namespace nuv::link::test
