/*
 * Times request and answer exchanges between UDP sockets on loopback and supplies the clocks,
 * processor pinning and statistics that this needs. Each measurement opens its sockets first, then
 * starts a peer side that answers until a shared stop flag is set, while the client side sends,
 * waits and sends again when an answer does not come. The datagrams of the round and per-thread
 * measurements carry a number in their first four bytes, by which an answer is matched to its
 * request. The threads block for bounded times or poll, so they see the stop flag soon. They are
 * joined before the sockets close and before their plain results are read.
 */
#include "raw.h"

#include "link/protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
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

// Takes port and address in host byte order and converts both here. Port 0 asks the system to
// choose a free port at bind.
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
    // With port 0 the system picks the port during bind, so getsockname has to come after it to
    // learn the number handed back through port.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A
    // time-out of 0 means that a blocking receive waits without limit.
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

// Returns 0 when no socket could be bound. The port is not reserved once the socket is closed.
uint16_t free_port() {
    uint16_t port = 0;
    int s = bound_socket(port, 0);
    if (s >= 0) close(s);
    return port;
}

// The kernel gives the figure in kB after the label. stol skips the blanks before the number and
// stops at the unit, and 1024 turns it into bytes. The result is 0 when no such line is found.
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
    // Rounds to the nearest rank: with 5 values and p = 0.5 the index is 0.5 * 4 + 0.5 = 2.5, cut
    // to 2, the middle value. The min below keeps a p above 1 inside the array.
    size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

std::vector<int> allowed_cpus() {
    // Read once, at the first call: the bench pins its own main thread later,
    // and the threads it starts still choose from the whole set. Immutable after.
    static const std::vector<int> cpus = [] {
        std::vector<int> found;
        cpu_set_t set;
        CPU_ZERO(&set);
        // A failed query leaves the set empty, and raw_exchanges then returns no results for a
        // shape that asks for processors.
        if (sched_getaffinity(0, sizeof set, &set) != 0) return found;
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set)) found.push_back(i);
        return found;
    }();
    return cpus;
}

long env_long(const char *name, long fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // strtol stops at the first character it cannot use, so "12k" leaves 'k' and "abc" leaves the
    // whole text; both end here, as do 0 and negative numbers.
    if (*end != '\0' || n <= 0) {
        std::fprintf(stderr, "nuv_bench: %s must be a positive whole number, not \"%s\"\n", name, v);
        std::exit(2);
    }
    return n;
}

bool pin_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::string describe(const RawShape &shape) {
    std::string s = shape.handoff ? "3 threads" : "2 threads";
    s += shape.busy_poll ? ", busy-polling" : ", blocking";
    // Spin times are named for blocking shapes alone, because receive() ignores them when it
    // busy-polls.
    if (!shape.busy_poll && shape.spin_us > 0) s += ", the sending end spins " + std::to_string(shape.spin_us) + " µs first";
    if (!shape.busy_poll && shape.peer_spin_us > 0)
        s += ", the answering end spins " + std::to_string(shape.peer_spin_us) + " µs first";
    if (shape.crypto) s += ", same crypto";
    if (shape.cpus == 1) s += ", one processor";
    if (shape.cpus > 1) s += ", " + std::to_string(shape.cpus) + " processors";
    return s;
}

namespace {

// One end of a raw pair: plain bytes, or a session datagram sealed with its
// own key and counter the way the link seals them.
class RawEnd {
  public:
    // Each key is one byte repeated. The two ends of a pair must be built with the bytes swapped:
    // the client has (1, 2) and the peer (2, 1), so what one seals the other can open.
    RawEnd(bool crypto, uint8_t send_key, uint8_t receive_key) : crypto_(crypto) {
        send_key_.fill(send_key);
        receive_key_.fill(receive_key);
    }
    // The datagram that carries `message` (its first bytes are the payload's).
    const std::vector<uint8_t> &wrap(const std::vector<uint8_t> &message) {
        // Without crypto the caller's own vector is returned. With it the result refers to wire_,
        // which the next wrap overwrites, so it must be sent before then.
        if (!crypto_) return message;
        // Leaves room for the 4-byte number in front of the message.
        plain_.assign(4, 0);
        plain_.insert(plain_.end(), message.begin(), message.end());
        link::put_u32(plain_.data(), static_cast<uint32_t>(counter_ + 1));
        // The counter rises before sealing, so it equals the number just written: the first
        // datagram carries 1 in both places. Repeated messages are sealed anew, so one end does
        // not use a counter twice under its key.
        wire_ = link::seal_session(send_key_, link::Kind::kData, 1, ++counter_, plain_.data(), plain_.size());
        return wire_;
    }
    // The message in a received datagram; null when it does not open.
    const uint8_t *unwrap(const uint8_t *data, size_t length, size_t &message_length) {
        // The returned pointer refers to the receive buffer here and to opened_ below, so it holds
        // until that buffer is filled again.
        if (!crypto_) {
            message_length = length;
            return data;
        }
        // The check for 4 bytes also keeps the subtraction below from wrapping around.
        if (!link::open_session(receive_key_, data, length, opened_) || opened_.size() < 4) return nullptr;
        message_length = opened_.size() - 4;
        return opened_.data() + 4;
    }

  private:
    bool crypto_;
    link::Key32 send_key_{}, receive_key_{};
    uint64_t counter_ = 0;
    std::vector<uint8_t> plain_, wire_, opened_;
};

// Receives one datagram, spinning when busy (or for spin_us first); -1 after
// timeout_ms or when stop is set.
ssize_t receive(int s, uint8_t *buf, size_t size, bool busy, int timeout_ms, const std::atomic<bool> &stop,
                sockaddr_in *from = nullptr, int spin_us = 0) {
    socklen_t len = sizeof(sockaddr_in);
    // The spin comes before the blocking wait and adds to it. It tries the socket at least once,
    // even if the time has already run out.
    if (!busy && spin_us > 0) {
        const double until = now_s() + spin_us / 1e6;
        do {
            // recvfrom overwrites len with the size of the address it stored, so it is set again
            // before each try.
            len = sizeof(sockaddr_in);
            ssize_t n = recvfrom(s, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), from ? &len : nullptr);
            if (n >= 0) return n;
        } while (now_s() < until);
        len = sizeof(sockaddr_in);
    }
    // This wait ends by the time-out set on the socket in bound_socket, not by timeout_ms, and
    // does not look at stop. Callers therefore pass the same time to both.
    if (!busy)
        return recvfrom(s, buf, size, 0, reinterpret_cast<sockaddr *>(from), from ? &len : nullptr);
    double end = now_s() + timeout_ms / 1000.0;
    for (unsigned spins = 0;; ++spins) {
        ssize_t n = recvfrom(s, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), from ? &len : nullptr);
        if (n >= 0) return n;
        // The clock and the flag are read on the first try and then once in 1024, which keeps
        // their cost out of most tries.
        if ((spins & 1023) == 0 && (stop.load(std::memory_order_relaxed) || now_s() > end)) return -1;
    }
}

}  // namespace

std::vector<double> raw_exchanges(size_t exchanges, int burst, size_t out_size, size_t back_size) {
    return raw_exchanges(exchanges, burst, out_size, back_size, RawShape{});
}

std::vector<double> raw_exchanges(size_t exchanges, int burst, size_t out_size, size_t back_size,
                                  const RawShape &shape) {
    std::vector<double> out;
    std::vector<int> cpus = allowed_cpus();
    // An empty result tells the caller that this shape cannot be measured here.
    if (shape.cpus > static_cast<int>(cpus.size()) || (shape.crypto && !link::crypto_ready())) return out;
    // Thread i (0 caller, 1 peer, 2 receiver) runs on this processor, or anywhere (-1).
    auto cpu_of = [&](int i) { return shape.cpus <= 0 ? -1 : cpus[static_cast<size_t>(i % shape.cpus)]; };
    // The round number is in bytes 0-3 and the slot in byte 4 of every message.
    out_size = std::max<size_t>(out_size, 5);
    back_size = std::max<size_t>(back_size, 4);
    // The peer keeps one bit per slot in a 32-bit word and compares it with (1u << burst) - 1. A
    // burst of 32 would make that shift undefined, hence the limit of 31.
    burst = std::clamp(burst, 1, 31);

    uint16_t peer_port = 0, client_port = 0;
    // With a hand-off the client socket wakes every 50 ms so that the receiver thread can see
    // stop. Without one, its time-out is the 200 ms after which a round is repeated.
    int peer = bound_socket(peer_port, 50), client = bound_socket(client_port, shape.handoff ? 50 : 200);
    if (peer < 0 || client < 0) {
        std::fprintf(stderr, "raw: cannot open loopback sockets\n");
        if (peer >= 0) close(peer);
        if (client >= 0) close(client);
        return out;
    }
    std::atomic<bool> stop{false}, pinned_ok{true};
    // Pins the thread that calls it, so each thread does this first. A refusal is only noted here,
    // and the results are discarded at the end.
    auto pin = [&](int i) {
        if (cpu_of(i) >= 0 && !pin_thread(cpu_of(i))) pinned_ok.store(false);
    };
    // The peer answers once it holds every datagram of the round.
    std::thread echo([&] {
        pin(1);
        RawEnd end(shape.crypto, 2, 1);
        std::vector<uint8_t> buf(65536), answer(back_size, 0);
        uint32_t round = 0, have = 0;
        while (!stop.load()) {
            sockaddr_in from{};
            ssize_t n = receive(peer, buf.data(), buf.size(), shape.busy_poll, 50, stop, &from, shape.peer_spin_us);
            size_t length = 0;
            const uint8_t *m = n > 0 ? end.unwrap(buf.data(), static_cast<size_t>(n), length) : nullptr;
            // Time-outs, datagrams that do not open and messages too short to hold a slot all lead
            // back to the check of stop.
            if (!m || length < 5) continue;
            uint32_t r = link::get_u32(m);
            // A different round number drops what was collected. The caller counts rounds from 1,
            // so the initial 0 stands for no round yet.
            if (r != round) {
                round = r;
                have = 0;
            }
            // With a burst of 3, slots 0, 1 and 2 take the mask through 1 and 3 to 7, which is
            // complete. If slot 1 is lost the mask stays at 5 and no answer goes out until the
            // client repeats the burst. The mask is kept after an answer, so a repeat caused by a
            // lost answer is answered again.
            have |= 1u << (m[4] & 31);
            if (have != (1u << burst) - 1) continue;
            link::put_u32(answer.data(), r);
            const auto &wire = end.wrap(answer);
            sendto(peer, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
    });
    // The client's two directions: sending on the caller, receiving on whichever thread receives.
    RawEnd client_tx(shape.crypto, 1, 2), client_rx(shape.crypto, 1, 2);
    // The hand-off: the receiver publishes the last answered round and wakes the caller.
    std::mutex answer_mutex;
    std::condition_variable answer_cv;
    // Starts at 0, which matches no round. The release stores pair with the acquire loads in
    // wait_answer.
    std::atomic<uint32_t> answered{0};
    std::thread receiver;
    if (shape.handoff) {
        // In this shape the receiver is the one thread that reads the client socket; the caller
        // sends on it and waits for answered.
        receiver = std::thread([&] {
            pin(2);
            std::vector<uint8_t> buf(65536);
            while (!stop.load()) {
                ssize_t n = receive(client, buf.data(), buf.size(), shape.busy_poll, 50, stop, nullptr, shape.spin_us);
                size_t length = 0;
                const uint8_t *m = n > 0 ? client_rx.unwrap(buf.data(), static_cast<size_t>(n), length) : nullptr;
                if (!m || length < 4) continue;
                // A busy-polling caller spins on the atomic and never sleeps, so it needs neither
                // lock nor wake-up.
                if (shape.busy_poll) {
                    answered.store(link::get_u32(m), std::memory_order_release);
                } else {
                    // Storing under the mutex prevents a lost wake-up: the caller cannot find the
                    // old value and then fall asleep after the notification has already gone by.
                    std::lock_guard<std::mutex> g(answer_mutex);
                    answered.store(link::get_u32(m), std::memory_order_release);
                    answer_cv.notify_one();
                }
            }
        });
    }
    // Waits for the answer of one round; false after 200 ms.
    std::vector<uint8_t> buf(65536);
    // Waits in one of three ways: spinning on answered, sleeping on the condition variable after
    // an optional spin, or reading the socket itself when there is no receiver thread.
    auto wait_answer = [&](uint32_t round) {
        if (shape.handoff) {
            if (shape.busy_poll) {
                double end = now_s() + 0.2;
                for (unsigned spins = 0; answered.load(std::memory_order_acquire) != round; ++spins)
                    if ((spins & 1023) == 0 && now_s() > end) return false;
                return true;
            }
            if (shape.spin_us > 0) {
                const double until = now_s() + shape.spin_us / 1e6;
                do {
                    if (answered.load(std::memory_order_acquire) == round) return true;
                } while (now_s() < until);
            }
            // The condition is tested before sleeping, so an answer published during or just after
            // the spin is not missed.
            std::unique_lock<std::mutex> lock(answer_mutex);
            return answer_cv.wait_for(lock, std::chrono::milliseconds(200),
                                      [&] { return answered.load(std::memory_order_acquire) == round; });
        }
        double end = now_s() + 0.2;
        while (now_s() < end) {
            ssize_t n = receive(client, buf.data(), buf.size(), shape.busy_poll, 200, stop, nullptr, shape.spin_us);
            if (n <= 0) return false;
            size_t length = 0;
            const uint8_t *m = client_rx.unwrap(buf.data(), static_cast<size_t>(n), length);
            // Answers to earlier rounds, such as second answers after a repeat, do not match and
            // are skipped while time remains.
            if (m && length >= 4 && link::get_u32(m) == round) return true;
        }
        return false;
    };
    // The sending side runs on a thread of its own, so pinning it leaves the affinity of the
    // thread that called raw_exchanges unchanged.
    std::thread caller([&] {
        pin(0);
        sockaddr_in to = loopback(peer_port);
        std::vector<uint8_t> msg(out_size, 0x5A);
        out.reserve(exchanges);
        for (uint32_t round = 1; round <= exchanges; ++round) {
            // The clock starts before the first try, so a repeat counts in the round's duration:
            // one lost datagram makes it longer than 0.2 s. Twenty tries of 200 ms bound a round
            // to about 4 s.
            double t0 = now_s();
            for (int tries = 0; tries < 20; ++tries) {
                for (int slot = 0; slot < burst; ++slot) {
                    link::put_u32(msg.data(), round);
                    msg[4] = static_cast<uint8_t>(slot);
                    const auto &wire = client_tx.wrap(msg);
                    sendto(client, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                }
                if (wait_answer(round)) break;
            }
            out.push_back(now_s() - t0);
        }
    });
    // The peer has to keep answering until the last round is over, so the caller is joined before
    // stop is set. The other threads then leave within about 50 ms, and the sockets close once
    // nobody uses them.
    caller.join();
    stop.store(true);
    echo.join();
    if (receiver.joinable()) receiver.join();
    close(peer);
    close(client);
    if (!pinned_ok.load()) {
        std::fprintf(stderr, "raw: the system refused to pin a thread (%s)\n", describe(shape).c_str());
        // Times from threads that ran elsewhere than asked would be misleading, so none are
        // returned.
        out.clear();
    }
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
        // No receive time-out is needed, because these sockets are polled and then read without
        // blocking.
        int s = bound_socket(p, 0);
        if (s < 0) break;
        socks.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> handled{0};
    // A plain double is enough: the peer thread writes it before it ends, and it is read after the
    // join.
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
    // Gives each client its first request. From then on an answer triggers the next one, so the
    // loop below would stay idle without this start.
    for (int s : socks) {
        fds.push_back({s, POLLIN, 0});
        sendto(s, msg.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    uint64_t answered = 0;
    double t0 = now_s(), end = t0 + seconds, last_resend = t0;
    while (now_s() < end) {
        // The 20 ms limit lets the loop check the end time even when no answers come.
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
    // Taken before the threads are stopped, so that the peer's last wait does not lower the rate.
    double elapsed = now_s() - t0;
    stop.store(true);
    echo.join();
    for (int s : socks) close(s);
    close(peer);
    result.exchanges_per_s = static_cast<double>(answered) / elapsed;
    uint64_t h = handled.load();
    // Each request costs the peer one receive and one send, hence 2 * h. With 0.5 s of CPU and
    // 100000 requests this gives 500000 / 200000 = 2.5 µs.
    if (h > 0) result.peer_cpu_us_per_datagram = peer_cpu * 1e6 / static_cast<double>(2 * h);
    return result;
}

ManyClients raw_many_threads(int clients, size_t size, size_t back_size, double seconds) {
    ManyClients result;
    // Both messages need room for the 4-byte request number.
    size = std::max<size_t>(size, 4);
    back_size = std::max<size_t>(back_size, 4);
    uint16_t peer_port = 0;
    int peer = bound_socket(peer_port, 50);
    if (peer < 0) return result;
    std::vector<int> socks;
    for (int i = 0; i < clients; ++i) {
        uint16_t p = 0;
        // This time-out is also the resend timer: a client whose receive runs out sends the same
        // number again.
        int s = bound_socket(p, 200);
        if (s < 0) break;
        socks.push_back(s);
    }
    std::atomic<bool> stop{false};
    // The receiver's queue of requests, guarded by queue_mutex.
    struct Request {
        sockaddr_in from;
        uint32_t number;
    };
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Request> queue;
    std::atomic<uint64_t> handled{0};
    std::atomic<double> peer_cpu{0};
    // Adds to the atomic double by compare and exchange. A failed attempt reloads seen, so the
    // additions of the two peer threads are both kept.
    auto add_cpu = [&](double c) {
        double seen = peer_cpu.load();
        while (!peer_cpu.compare_exchange_weak(seen, seen + c)) {
        }
    };
    std::thread receiver([&] {
        double c0 = thread_cpu_s();
        std::vector<uint8_t> buf(2048);
        while (!stop.load()) {
            Request r{};
            socklen_t len = sizeof r.from;
            ssize_t n = recvfrom(peer, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&r.from), &len);
            // Covers the 50 ms time-out, which returns -1, as well as datagrams without a full
            // number.
            if (n < 4) continue;
            r.number = link::get_u32(buf.data());
            std::lock_guard<std::mutex> g(queue_mutex);
            queue.push_back(r);
            queue_cv.notify_one();
        }
        add_cpu(thread_cpu_s() - c0);
    });
    std::thread answerer([&] {
        double c0 = thread_cpu_s();
        std::vector<uint8_t> answer(back_size, 0);
        uint64_t count = 0;
        while (!stop.load()) {
            Request r{};
            {
                std::unique_lock<std::mutex> lock(queue_mutex);
                // The wait is limited to 50 ms so that an empty queue does not keep the thread
                // from seeing stop.
                if (!queue_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !queue.empty(); }))
                    continue;
                r = queue.front();
                queue.pop_front();
            }
            // The answer is sent after the lock is released, so the receiver can queue further
            // requests during the system call.
            link::put_u32(answer.data(), r.number);
            sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&r.from), sizeof r.from);
            ++count;
        }
        add_cpu(thread_cpu_s() - c0);
        handled.store(count);
    });
    // One thread per client: send, wait for the answer, send the next; a lost
    // datagram is sent again after 200 ms.
    std::vector<std::atomic<uint64_t>> answered(socks.size());
    std::vector<std::thread> client_threads;
    for (size_t i = 0; i < socks.size(); ++i) {
        // The index is captured by value, because the loop variable changes while the thread runs.
        client_threads.emplace_back([&, i] {
            sockaddr_in to = loopback(peer_port);
            std::vector<uint8_t> msg(size, 0x33), buf(2048);
            for (uint32_t number = 1; !stop.load(std::memory_order_relaxed);) {
                link::put_u32(msg.data(), number);
                sendto(socks[i], msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                ssize_t n = recv(socks[i], buf.data(), buf.size(), 0);
                // The number advances only on the matching answer; after a time-out or another
                // number the same request goes out again.
                if (n >= 4 && link::get_u32(buf.data()) == number) {
                    ++number;
                    answered[i].fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    auto total = [&] {
        uint64_t t = 0;
        for (auto &a : answered) t += a.load(std::memory_order_relaxed);
        return t;
    };
    // The threads start and settle before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double t0 = now_s();
    // Exchanges made while settling are subtracted. The peer's CPU time and its count both cover
    // the whole run, so their quotient stays consistent.
    uint64_t a0 = total();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t a1 = total();
    double elapsed = now_s() - t0;
    stop.store(true);
    // The clients see stop after at most one receive time-out of 200 ms. Every thread is joined
    // before its socket is closed.
    for (auto &t : client_threads) t.join();
    receiver.join();
    answerer.join();
    for (int s : socks) close(s);
    close(peer);
    // Checked after the threads have ended, so this return leaves nothing running. The figures
    // stay 0, because a rate from fewer clients would not be the one asked for.
    if (socks.size() != static_cast<size_t>(clients)) {
        std::fprintf(stderr, "raw: only %zu of %d client sockets opened\n", socks.size(), clients);
        return result;
    }
    result.exchanges_per_s = static_cast<double>(a1 - a0) / elapsed;
    uint64_t h = handled.load();
    if (h > 0) result.peer_cpu_us_per_datagram = peer_cpu.load() * 1e6 / static_cast<double>(2 * h);
    return result;
}

}  // namespace nuv::bench
