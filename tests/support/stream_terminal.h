// The terminal's side of the upload stream (message type 13): start messages,
// data blocks with their check byte, whole transfers window by window, and the
// library's acknowledgements read back from the fake link server.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_link_server.h"

namespace nuv::test {

struct StreamAckMsg {
    uint8_t channel = 0;
    uint8_t code = 0;
    uint32_t value = 0;
    uint16_t token = 0;
    bool operator==(const StreamAckMsg &) const = default;
};
std::ostream &operator<<(std::ostream &os, const StreamAckMsg &ack);

// The sum of the bytes modulo 256, as a block carries it after its data.
uint8_t check_byte(const Bytes &data);
// Recognisable bytes: position and seed mixed, so shifted or swapped blocks show.
Bytes pattern_bytes(size_t size, uint8_t seed = 0);

Bytes stream_start_message(uint8_t channel, const std::string &name, uint8_t count, uint16_t token);
// check_delta is added to the right check byte (nonzero: a corrupted block).
Bytes stream_block_message(uint8_t channel, uint32_t offset, uint8_t slot, const Bytes &data, bool last,
                           uint16_t token, uint8_t check_delta = 0);

class StreamTerminal {
  public:
    StreamTerminal(FakeTerminal &terminal, uint8_t channel, uint16_t token = 0x5A17);

    uint8_t channel() const { return channel_; }
    uint16_t token() const { return token_; }

    // Each sends with the terminal's next number and returns it.
    int32_t start(const std::string &name, uint8_t count);
    int32_t block(uint32_t offset, uint8_t slot, const Bytes &data, bool last = false,
                  uint8_t check_delta = 0);
    // A retransmission under an earlier number.
    void resend_block(int32_t sequence, uint32_t offset, uint8_t slot, const Bytes &data, bool last = false);

    // Acknowledgements sent to this terminal on this channel, oldest first.
    std::vector<StreamAckMsg> acks() const;
    std::optional<StreamAckMsg> last_ack() const;
    // Waits until at least n acknowledgements were sent on this channel.
    std::optional<StreamAckMsg> wait_ack(size_t n, int timeout_ms = 2000) const;

    // Sends data as one transfer: a start announcing window blocks per window,
    // then blocks of block_bytes (the last one flagged; empty data is one empty
    // flagged block), each window at the offset the previous answer announced.
    // Stops after max_windows windows, or when an answer is not code 2.
    // Returns the acknowledgements the transfer produced.
    std::vector<StreamAckMsg> send_transfer(const std::string &name, const Bytes &data, uint8_t window,
                                            size_t block_bytes = 1100,
                                            size_t max_windows = std::numeric_limits<size_t>::max());

  private:
    FakeTerminal &terminal_;
    uint8_t channel_;
    uint16_t token_;
};

// For responders: true once per request number of a type 11 message, so the
// library's resend of the same request is not answered twice.
class FileRequestFilter {
  public:
    bool is_new(const SentMessage &m);

  private:
    std::optional<uint32_t> last_;
};

}  // namespace nuv::test
