// What the behaviour of a virtual terminal needs from the link: sending one
// application message under a number. The real link (link_transport.h) and
// the tests' loopback fake both implement it, so every behaviour is tested
// without sockets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuv::sim {

class Transport {
  public:
    virtual ~Transport() = default;
    // Sends one application message under the given number. Numbers run
    // upwards from 1 after each link; a repeat of a datagram keeps its number,
    // a new message (also a retransmission by the behaviour) takes a new one.
    // False when there is no link or the message cannot be sent.
    virtual bool send_numbered(int32_t number, const uint8_t *message, size_t length) = 0;
    virtual bool linked() const = 0;
    // The lock state the terminal reports changed; the link carries it to the
    // host's copy of the terminal's record.
    virtual void report_lock_state(uint8_t) {}
};

}  // namespace nuv::sim
