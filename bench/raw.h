// Raw baselines: the same exchanges over plain UDP sockets on loopback, with
// a tiny peer thread, so each library figure has the machine's own limit
// measured in the same run beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuv::bench {

// Wall-clock seconds on a steady clock, and this thread's / process's CPU seconds.
double now_s();
double thread_cpu_s();
double process_cpu_s();

// A free UDP port on 127.0.0.1 (bound, read back, released).
uint16_t free_port();

// Resident set of this process in bytes.
long rss_bytes();

// p in [0, 1] of the values (sorted in place).
double percentile(std::vector<double> &values, double p);

// Runs `exchanges` rounds in which the client sends `burst` datagrams of
// `out_size` bytes and the peer, once it has them all, answers with one
// datagram of `back_size` bytes. A round that loses a datagram is repeated
// after 200 ms. Returns each round's duration in seconds.
std::vector<double> raw_exchanges(size_t exchanges, int burst, size_t out_size, size_t back_size);

struct ManyClients {
    double exchanges_per_s = 0;           // request + answer pairs per second
    double peer_cpu_us_per_datagram = 0;  // CPU of the one peer thread per datagram it handled
};
// `clients` sockets, each with one request of `size` bytes outstanding, against
// one peer thread that answers each one; runs for `seconds`.
ManyClients raw_many_clients(int clients, size_t size, double seconds);

}  // namespace nuv::bench
