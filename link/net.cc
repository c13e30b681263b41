// Sockets for POSIX and Winsock. The only file of the link server that knows
// which one it runs on.
#include "link/net.h"

#include <cstdio>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace nuv::link::net {
namespace {

#if defined(_WIN32)
using native_socket = SOCKET;
bool ensure_started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
int close_native(native_socket s) {
    return closesocket(s);
}
std::string last_error_text() {
    return "error " + std::to_string(WSAGetLastError());
}
#else
using native_socket = int;
bool ensure_started() {
    return true;
}
int close_native(native_socket s) {
    return ::close(s);
}
std::string last_error_text() {
    return std::strerror(errno);
}
#endif

sockaddr_in to_sockaddr(Endpoint e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.ip);
    a.sin_port = htons(e.port);
    return a;
}

}  // namespace

bool parse_ipv4(const char *text, uint32_t &ip) {
    if (!text) return false;
    uint32_t value = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return false;
            ++p;
        }
        int digits = 0;
        uint32_t n = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            n = n * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255) return false;
        value = value << 8 | n;
    }
    if (*p != '\0') return false;
    ip = value;
    return true;
}

std::string format_ipv4(uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255u, (ip >> 8) & 255u, ip & 255u);
    return text;
}

UdpSocket::~UdpSocket() {
    close();
}

bool UdpSocket::open(Endpoint at, bool broadcast, std::string &error) {
    close();
    if (!ensure_started()) {
        error = "the socket library did not start";
        return false;
    }
    native_socket s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
#if defined(_WIN32)
    if (s == INVALID_SOCKET) {
#else
    if (s < 0) {
#endif
        error = "socket: " + last_error_text();
        return false;
    }
    int on = 1;
    if (broadcast) setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&on), sizeof on);
    // Room for bursts of a windowed transfer; the system may grant less.
    int buffer_bytes = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&buffer_bytes), sizeof buffer_bytes);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&buffer_bytes), sizeof buffer_bytes);
#if defined(_WIN32)
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
#endif
    sockaddr_in a = to_sockaddr(at);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        error =
            "cannot bind " + format_ipv4(at.ip) + ":" + std::to_string(at.port) + ": " + last_error_text();
        close_native(s);
        return false;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr *>(&bound), &len);
    local_ = Endpoint{ntohl(bound.sin_addr.s_addr), ntohs(bound.sin_port)};
    handle_ = static_cast<intptr_t>(s);
    return true;
}

void UdpSocket::close() {
    if (handle_ >= 0) close_native(static_cast<native_socket>(handle_));
    handle_ = -1;
    receive_timeout_ms_.store(-2);
}

int UdpSocket::receive(uint8_t *buffer, size_t capacity, Endpoint &from, int timeout_ms) {
    if (handle_ < 0) return -1;
    native_socket s = static_cast<native_socket>(handle_);
    sockaddr_in a{};
    socklen_t len = sizeof a;
#if defined(_WIN32)
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    int ready = WSAPoll(&p, 1, timeout_ms);
    if (ready <= 0) return ready < 0 ? -1 : 0;
    int n = ::recvfrom(s, reinterpret_cast<char *>(buffer), static_cast<int>(capacity), 0,
                       reinterpret_cast<sockaddr *>(&a), &len);
    if (n < 0) return WSAGetLastError() == WSAEMSGSIZE ? static_cast<int>(capacity) + 1 : 0;
#else
    // A blocking receive with a time-out rather than poll(): the system wakes
    // one of the threads waiting in recvfrom for each datagram, where poll()
    // would wake every receive thread of the server for each one.
    int flags = MSG_TRUNC;
    if (timeout_ms == 0) {
        flags |= MSG_DONTWAIT;
    } else if (receive_timeout_ms_.load() != timeout_ms) {
        int ms = timeout_ms < 0 ? 0 : timeout_ms;  // 0 in SO_RCVTIMEO: no limit
        timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
        if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
        receive_timeout_ms_.store(timeout_ms);
    }
    ssize_t n = ::recvfrom(s, buffer, capacity, flags, reinterpret_cast<sockaddr *>(&a), &len);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    if (static_cast<size_t>(n) > capacity) n = static_cast<ssize_t>(capacity) + 1;
#endif
    from = Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
    return static_cast<int>(n);
}

bool UdpSocket::send(const uint8_t *data, size_t length, Endpoint to) {
    if (handle_ < 0) return false;
    sockaddr_in a = to_sockaddr(to);
#if defined(_WIN32)
    int n = ::sendto(static_cast<native_socket>(handle_), reinterpret_cast<const char *>(data),
                     static_cast<int>(length), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
#else
    ssize_t n = ::sendto(static_cast<native_socket>(handle_), data, length, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&a), sizeof a);
#endif
    return n == static_cast<decltype(n)>(length);
}

int processors_available() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace nuv::link::net
