// Raw baselines: the same exchanges over plain UDP sockets on loopback, with
// tiny peer threads, so each library figure has the machine's own limit
// measured in the same run beside it. Each baseline can take the library's
// shape: the same crypto on every datagram, the same number of thread
// hand-offs, busy-polling or blocking waits, one processor or several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nuv::bench {

// Wall-clock seconds on a steady clock, and this thread's / process's CPU seconds.
double now_s();
double thread_cpu_s();
double process_cpu_s();

// A free UDP port on 127.0.0.1 (bound, read back, released).
uint16_t free_port();

// A size from the environment: fallback when unset or empty; anything but a
// positive whole number ends the program with a message (exit 2).
long env_long(const char *name, long fallback);

// Resident set of this process in bytes.
long rss_bytes();

// p in [0, 1] of the values (sorted in place).
double percentile(std::vector<double> &values, double p);

// The processors this process may run on (its affinity mask at the first
// call), lowest first.
std::vector<int> allowed_cpus();
// Pins the calling thread to one processor; false when the system refuses.
// Threads it starts afterwards inherit the pin.
bool pin_thread(int cpu);

// How a raw exchange is built.
struct RawShape {
    // Both ends seal and open every datagram as a link session does: a
    // ChaCha20-Poly1305 session datagram around a 4-byte number and the
    // message, so each datagram is as long as the link's (message + 36 B).
    bool crypto = false;
    // Every wait spins (on the socket and on the hand-off) instead of blocking.
    bool busy_poll = false;
    // The waits of one end spin this many microseconds before they block, as
    // the link server's receiver and the host's waits do (NUV_LINK_SPIN_US):
    // spin_us the client's (its receive and the hand-off), peer_spin_us the
    // answering end's receive. Set the host's end only: a terminal never
    // spins. 0: no spin.
    int spin_us = 0;
    int peer_spin_us = 0;
    // The answers are received by a thread of their own that wakes the caller
    // (a condition variable), as the link server's receiver wakes a host call:
    // three hand-offs per round trip instead of two.
    bool handoff = false;
    // 0: the threads run where the system puts them; 1: all on one processor;
    // n > 1: thread i (caller, peer, receiver) on processor i % n of allowed_cpus().
    int cpus = 0;
};

// Runs `exchanges` rounds in which the client sends `burst` datagrams of
// `out_size` bytes and the peer, once it has them all, answers with one
// datagram of `back_size` bytes. A round that loses a datagram is repeated
// after 200 ms. Returns each round's duration in seconds (empty when the
// sockets or the processors asked for are not there).
std::vector<double> raw_exchanges(size_t exchanges, int burst, size_t out_size, size_t back_size);
std::vector<double> raw_exchanges(size_t exchanges, int burst, size_t out_size, size_t back_size,
                                  const RawShape &shape);
// A short text of the shape for a table row: "3 threads, blocking, same crypto, 2 processors".
std::string describe(const RawShape &shape);

struct ManyClients {
    double exchanges_per_s = 0;           // request + answer pairs per second
    double peer_cpu_us_per_datagram = 0;  // CPU of the peer's threads per datagram they handled
};
// `clients` sockets, each with one request of `size` bytes outstanding, against
// one peer thread that answers each one; runs for `seconds`.
ManyClients raw_many_clients(int clients, size_t size, double seconds);

// The shape of many terminals against one host: one thread per client, each
// sending a request of `size` bytes and waiting for its `back_size`-byte
// answer; on the peer side one receiver thread queues the requests and one
// answering thread takes them one at a time and answers (the link server's
// receiver and the host thread that takes the records and acknowledges them).
ManyClients raw_many_threads(int clients, size_t size, size_t back_size, double seconds);

}  // namespace nuv::bench
