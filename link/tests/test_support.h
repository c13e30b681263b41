// Helpers of the link tests: loopback addresses, free ports, bounded waits.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/net.h"
#include "link/protocol.h"

#if defined(_WIN32)
#include <cstdlib>
// Windows has no setenv; _putenv_s changes the environment that getenv reads.
inline int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
// An empty value removes the variable there.
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
#endif

namespace nuv::link::test {

constexpr std::array<uint8_t, kKeySize> kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr std::array<uint8_t, kKeySize> kOtherKey = {0x11, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// 127.0.a.b in host order.
constexpr uint32_t loopback(uint32_t a, uint32_t b) {
    return 0x7F000000u | a << 8 | b;
}

// A UDP port that is free on every 127.0.x.y address right now (picked by
// the system for 127.0.0.1 and tried on the others the test will bind).
uint16_t free_port(const std::vector<uint32_t> &also_on = {});

// Polls until done() holds, for at most ms. Returns done().
bool wait_for(const std::function<bool()> &done, int ms = 2000);

// Datagrams one party sent, kept for replays.
class Capture {
  public:
    void add(Kind kind, const std::vector<uint8_t> &datagram);
    // The n-th (from 0) datagram of the kind, empty when there is none.
    std::vector<uint8_t> get(Kind kind, size_t n = 0) const;
    size_t count(Kind kind) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Kind, std::vector<uint8_t>>> sent_;
};

// A plain socket on 127.0.0.250 for sending forged and replayed datagrams.
class Injector {
  public:
    Injector();
    void send(const std::vector<uint8_t> &datagram, net::Endpoint to);

  private:
    net::UdpSocket socket_;
};

}  // namespace nuv::link::test
