// The link server's only contact with the socket interface: one UDP socket
// type and IPv4 address text. POSIX and Winsock differ only inside net.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nuv::link::net {

// An IPv4 address and port, both in host order (first dotted part in the most
// significant byte of ip).
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint &) const = default;
};

// Strict dotted-quad text ("a.b.c.d", each part 0..255, nothing else).
// False, leaving ip alone, for anything else or a null text.
bool parse_ipv4(const char *text, uint32_t &ip);
std::string format_ipv4(uint32_t ip);
// Processors this process may run on (its affinity where the system has
// one), at least 1. A spin before blocking only pays with two or more: on one,
// it holds the processor the awaited thread needs.
int processors_available();

// A bound UDP socket. Every member may be called from several threads at once
// once open() has returned; close() only when no other thread uses it.
class UdpSocket {
  public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // Binds at; broadcast allows sending to broadcast addresses. On failure
    // returns false and puts a reason (no secret, only the address) in error.
    bool open(Endpoint at, bool broadcast, std::string &error);
    void close();
    bool is_open() const { return handle_ >= 0; }
    // The system's socket, for an event loop to watch; -1 when closed.
    intptr_t native_handle() const { return handle_; }
    // The bound address (the port the system picked when bound to port 0).
    Endpoint local() const { return local_; }

    // Waits up to timeout_ms for one datagram. Returns its length (a datagram
    // longer than capacity gives capacity + 1: it is too long, and was cut),
    // 0 on time-out or when another thread took the datagram, -1 on error.
    int receive(uint8_t *buffer, size_t capacity, Endpoint &from, int timeout_ms);
    // Sends one datagram without ever blocking; false when the system refused
    // it at once (full buffer, no route).
    bool send(const uint8_t *data, size_t length, Endpoint to);

  private:
    intptr_t handle_ = -1;
    Endpoint local_{};
    // The receive time-out last given to the system (POSIX), so the option is
    // set again only when a caller asks for another one; -2: never set.
    std::atomic<int> receive_timeout_ms_{-2};
};

}  // namespace nuv::link::net
