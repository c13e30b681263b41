#include "lossy_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace nuv::bench {
namespace {

constexpr size_t kMaxDatagram = 2048;
// A queue this long holds far more than any window in flight; beyond it the
// relay drops rather than grow without bound.
constexpr size_t kMaxQueued = 8192;

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    return a;
}

// A non-blocking UDP socket bound to a free port of 127.0.0.1.
int open_socket(uint16_t &port, std::string &error) {
    // Non-blocking because take() reads until nothing is left; a blocking socket would hold the
    // thread there and stall both directions.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

// A datagram waiting for its time on the now_ns() clock. It owns a copy of the bytes, as the
// receive buffer is used again for the next one.
struct Held {
    int64_t due_ns;
    std::vector<uint8_t> data;
};

}  // namespace

bool LossyRelay::start(std::string &error) {
    if (thread_.joinable()) return true;
    // std::bernoulli_distribution in run() requires a probability from 0 to 1.
    if (config_.server_port == 0 || config_.loss < 0 || config_.loss > 1 || config_.delay_us < 0) {
        error = "bad relay settings";
        return false;
    }
    uint16_t server_side = 0;
    terminal_fd_ = open_socket(terminal_port_, error);
    if (terminal_fd_ < 0) return false;
    server_fd_ = open_socket(server_side, error);
    // The pipe is made only if the second socket opened. open_socket fills error when it fails, so
    // an empty error here means the pipe failed. stop() then closes whatever was opened.
    if (server_fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error.empty()) error = std::string("pipe: ") + std::strerror(errno);
        stop();
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void LossyRelay::stop() {
    if (thread_.joinable()) {
        char c = 1;
        if (write(wake_[1], &c, 1) < 0) {
            // The pipe cannot be full with one byte in it; nothing else to do.
        }
        thread_.join();
    }
    // Only after the join, since run() uses these descriptors without a lock. Setting each to -1
    // lets stop() be called again without closing a number that has since been reused.
    for (int *fd : {&terminal_fd_, &server_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void LossyRelay::run() {
    // Owned by this thread alone.
    std::mt19937_64 rng[2] = {std::mt19937_64(config_.seed), std::mt19937_64(config_.seed ^ 0x9E3779B97F4A7C15ull)};
    // A loss of 0.05 drops about one datagram in 20. With a generator per direction, traffic one
    // way does not change which datagrams are lost the other way.
    std::bernoulli_distribution lose(config_.loss);
    std::deque<Held> queue[2];  // the delay is fixed, so each direction is in order of its due times
    const sockaddr_in server = loopback(config_.server_port);
    sockaddr_in terminal{};
    bool terminal_known = false;
    const int64_t delay_ns = config_.delay_us * 1000;
    std::vector<uint8_t> buffer(kMaxDatagram);

    auto take = [&](int direction, int fd) {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) return;  // drained (EAGAIN), or an error the next poll reports again
            if (direction == 0) {
                // Noted before the loss is drawn, so even a dropped datagram tells the relay where
                // to answer. The latest sender replaces an earlier one.
                terminal = from;  // the terminal's address: where answers go
                terminal_known = true;
            } else if (from.sin_port != server.sin_port || from.sin_addr.s_addr != server.sin_addr.s_addr) {
                continue;  // only the link server speaks on this side
            }
            if (lose(rng[direction])) {
                lost_[direction].fetch_add(1);
                continue;
            }
            if (queue[direction].size() >= kMaxQueued) {
                overflowed_.fetch_add(1);
                continue;
            }
            queue[direction].push_back(Held{now_ns() + delay_ns, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
        }
    };
    auto deliver = [&](int direction, int64_t now) {
        auto &q = queue[direction];
        while (!q.empty() && q.front().due_ns <= now) {
            const Held &h = q.front();
            const sockaddr_in &to = direction == 0 ? server : terminal;
            // An answer that falls due before any terminal has spoken has nowhere to go; it is
            // discarded and not counted as passed.
            if (direction == 0 || terminal_known) {
                sendto(direction == 0 ? server_fd_ : terminal_fd_, h.data.data(), h.data.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
                passed_[direction].fetch_add(1);
            }
            q.pop_front();
        }
    };

    for (;;) {
        int64_t now = now_ns();
        deliver(0, now);
        deliver(1, now);
        // Stays -1 when both queues are empty; the timeout is then null and ppoll waits for a
        // datagram or stop() without limit.
        int64_t next = -1;
        for (auto &q : queue)
            if (!q.empty() && (next < 0 || q.front().due_ns < next)) next = q.front().due_ns;
        timespec wait{};
        timespec *timeout = nullptr;
        if (next >= 0) {
            // The clock is read again because delivering took time. A due time already past
            // becomes 0, as ppoll refuses a negative timeout.
            int64_t left = std::max<int64_t>(next - now_ns(), 0);
            wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
            timeout = &wait;
        }
        pollfd fds[3] = {{terminal_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ppoll(fds, 3, timeout, nullptr);
        // After an interrupting signal revents still holds the zeros set above, so nothing is read
        // and the loop starts over.
        if (r < 0 && errno != EINTR) return;
        if (fds[2].revents) return;  // stop()
        if (fds[0].revents & POLLIN) take(0, terminal_fd_);
        if (fds[1].revents & POLLIN) take(1, server_fd_);
    }
}

}  // namespace nuv::bench
