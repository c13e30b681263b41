// The terminal's side of the upload stream (type 13): sends a named piece of
// data on one of four channels as a start and windows of blocks with check
// bytes, and follows the host's acknowledgements. Repeats the start and the
// current window until answered, after the measured round trip: the host
// keeps the blocks of an incomplete window and drops those it already holds,
// and answers a block of a window it completed with the offset it expects,
// so resending the whole window recovers both a lost block and a lost
// acknowledgement in one round trip. The host echoes the token of the
// message it answers, so each copy of a start or window carries its own
// (the transfer's token with its copy number in the low four bits), and the
// round trip is measured on resent windows too. Used for listings and other file replies
// ("*M"), downloads ("*W") and frames (channel 1, whose start waits for the
// host's release).
#pragma once

#include <array>
#include <functional>
#include <string>

#include "terminal/services.h"

namespace nuv::sim {

class StreamSender {
  public:
    static constexpr size_t kBlock = 1100;
    using Done = std::function<void(bool ok)>;
    explicit StreamSender(Services &services) : s_(services) {}

    // Starts a transfer, replacing whatever ran on the channel. wait_release:
    // the start may go unanswered for long (a parked frame); it is repeated
    // every frame_retry_ms and never given up.
    void start(uint8_t channel, const std::string &name, Bytes data, bool wait_release, Done done);
    void cancel(uint8_t channel);
    bool busy(uint8_t channel) const { return channel < 4 && ch_[channel].active; }
    // An acknowledgement from the host (type 13).
    void on_ack(const Reader &m);
    void tick(int64_t now);
    bool any_busy() const;

  private:
    enum class State { kStarting, kSending };
    struct Channel {
        bool active = false;
        State state = State::kStarting;
        std::string name;
        Bytes data;
        uint16_t token = 0;  // of the transfer; the low four bits are 0
        uint8_t copy = 0;    // number of the copy sent last, 1..15
        std::array<int64_t, 16> copy_sent_us{};  // when each copy number went out
        bool wait_release = false;
        uint32_t window = 0;  // offset of the current window
        int64_t last_send = 0;  // ms; the repeats of a start that waits for its release
        RetransmitTimer timer;  // the start (unless it waits for its release) and each window
        int tries = 0;
        int windows_done = 0;
        Done done;
    };
    void send_start(uint8_t channel, bool repeat);
    void send_window(uint8_t channel, bool repeat);
    uint32_t window_length(const Channel &c) const;
    void finish(uint8_t channel, bool ok);
    void keep_estimate(Channel &c);
    // The token for the next copy of a start or window, timed.
    uint16_t next_copy(Channel &c, bool repeat);

    Services &s_;
    std::array<Channel, 4> ch_;
    uint16_t next_token_ = 0x3A00;  // advances by 16: a transfer owns 16 tokens
    // The round trip measured by the transfers before: the next one starts
    // from it instead of the ceiling.
    RetransmitTimer estimate_;
};

}  // namespace nuv::sim
