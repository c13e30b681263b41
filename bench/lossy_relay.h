// A UDP relay on loopback that stands between one terminal and the link
// server and makes the path between them a slow, lossy network: each
// datagram is lost with a set probability (each way, from seeded
// generators, so a run can be repeated) and the others are held for a fixed
// delay (each way) before they go on. The terminal sends to port(); the
// server sees the relay's other socket as the terminal's address, as it
// would see a NAT.
//
//   LossyRelay relay({.server_port = port, .loss = 0.05, .delay_us = 5000});
//   std::string error;
//   if (!relay.start(error)) ...;
//   terminal config: server = {0x7F000001, relay.port()}
//
// One thread receives on both sockets and sends what is due; the delay is
// kept to about 0.1 ms. Linux only, like the rest of the bench.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace nuv::bench {

struct RelayConfig {
    uint16_t server_port = 0;  // the link server on 127.0.0.1
    double loss = 0;           // probability that a datagram is lost, each way
    int64_t delay_us = 0;      // how long each datagram that is not lost is held, each way
    uint64_t seed = 1;
};

class LossyRelay {
  public:
    explicit LossyRelay(RelayConfig config) : config_(config) {}
    ~LossyRelay() { stop(); }
    LossyRelay(const LossyRelay &) = delete;
    LossyRelay &operator=(const LossyRelay &) = delete;

    // Binds both sockets on free ports of 127.0.0.1 and starts the thread.
    bool start(std::string &error);
    void stop();
    // Where the terminal sends.
    uint16_t port() const { return terminal_port_; }

    // Datagrams by direction: 0 towards the server, 1 towards the terminal.
    uint64_t passed(int direction) const { return passed_[direction & 1].load(); }
    uint64_t lost(int direction) const { return lost_[direction & 1].load(); }
    // Datagrams dropped because the delay queue was full (none in a sane run).
    uint64_t overflowed() const { return overflowed_.load(); }

  private:
    void run();

    const RelayConfig config_;
    int terminal_fd_ = -1;  // faces the terminal, at port()
    int server_fd_ = -1;    // faces the link server
    uint16_t terminal_port_ = 0;
    int wake_[2] = {-1, -1};  // a pipe: stop() wakes the thread through it
    std::thread thread_;
    std::atomic<uint64_t> passed_[2] = {0, 0}, lost_[2] = {0, 0};
    std::atomic<uint64_t> overflowed_{0};
};

}  // namespace nuv::bench
