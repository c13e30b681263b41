#include "terminal/stream_sender.h"

#include <algorithm>

namespace nuv::sim {

void StreamSender::start(uint8_t channel, const std::string &name, Bytes data, bool wait_release, Done done) {
    if (channel >= 4) return;
    Channel &c = ch_[channel];
    if (c.active && c.done) {
        Done old = std::move(c.done);
        c.active = false;
        old(false);
    }
    c = Channel{};
    c.active = true;
    c.name = name;
    c.data = std::move(data);
    next_token_ = static_cast<uint16_t>(next_token_ + 16);
    c.token = next_token_;
    c.wait_release = wait_release;
    c.timer = estimate_.measured() ? estimate_ : RetransmitTimer(s_.retransmit_limits());
    c.done = std::move(done);
    send_start(channel, false);
}

void StreamSender::cancel(uint8_t channel) {
    if (channel >= 4) return;
    keep_estimate(ch_[channel]);
    ch_[channel] = Channel{};
}

void StreamSender::keep_estimate(Channel &c) {
    if (!c.timer.measured()) return;
    estimate_ = c.timer;
    estimate_.disarm();
}

uint32_t StreamSender::window_length(const Channel &c) const {
    size_t rest = c.data.size() - std::min<size_t>(c.window, c.data.size());
    return static_cast<uint32_t>(std::min(rest, kBlock * static_cast<size_t>(s_.timing.stream_window)));
}

uint16_t StreamSender::next_copy(Channel &c, bool repeat) {
    int64_t now = s_.micros();
    c.copy = static_cast<uint8_t>(c.copy % 15 + 1);
    c.copy_sent_us[c.copy] = now;
    if (repeat) {
        c.timer.resent(now);
    } else {
        c.timer.sent(now);
    }
    return static_cast<uint16_t>(c.token | c.copy);
}

bool StreamSender::any_busy() const {
    for (const Channel &c : ch_)
        if (c.active) return true;
    return false;
}

void StreamSender::send_start(uint8_t channel, bool repeat) {
    Channel &c = ch_[channel];
    Bytes m(16 + c.name.size() + 1, 0);
    m[0] = kTypeStream;
    m[2] = channel;
    m[3] = 1;
    // The release of a parked frame comes when the host collects it, not
    // after a round trip: that wait is neither timed nor measured, and its
    // answer carries the token of the host's latest start.
    put16(&m[10], c.wait_release ? c.token : next_copy(c, repeat));
    m[12] = static_cast<uint8_t>(s_.timing.stream_window);
    std::copy(c.name.begin(), c.name.end(), m.begin() + 16);
    c.last_send = s_.now_ms();
    s_.send(m);
}

void StreamSender::send_window(uint8_t channel, bool repeat) {
    Channel &c = ch_[channel];
    c.last_send = s_.now_ms();
    const uint16_t token = next_copy(c, repeat);
    uint32_t length = window_length(c);
    bool last_window = c.window + length >= c.data.size();
    int blocks = length == 0 ? 1 : static_cast<int>((length + kBlock - 1) / kBlock);
    for (int slot = 0; slot < blocks; ++slot) {
        size_t from = c.window + static_cast<size_t>(slot) * kBlock;
        size_t n = std::min(kBlock, c.data.size() - std::min(from, c.data.size()));
        Bytes m(16 + n + 1, 0);
        m[0] = kTypeStream;
        m[2] = channel;
        m[3] = 2;
        put32(&m[4], c.window);
        put16(&m[8], static_cast<uint32_t>(n));
        put16(&m[10], token);
        m[12] = static_cast<uint8_t>(slot);
        m[13] = last_window && slot == blocks - 1 ? 1 : 0;
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + (m[16 + i] = c.data[from + i]));
        m[16 + n] = sum;
        // The block is damaged on its way, so its check byte no longer matches
        // its bytes: a host that took it anyway would store wrong data.
        if (n > 0 && s_.faults && s_.faults->corrupt_check()) m[16 + n / 2] ^= 0x5A;
        s_.send(m);
    }
}

void StreamSender::finish(uint8_t channel, bool ok) {
    keep_estimate(ch_[channel]);
    Done done = std::move(ch_[channel].done);
    ch_[channel] = Channel{};
    if (done) done(ok);
}

void StreamSender::on_ack(const Reader &m) {
    if (!m.covers(10)) return;
    uint8_t channel = m.u8(2), code = m.u8(3);
    if (channel >= 4 || !ch_[channel].active) return;
    Channel &c = ch_[channel];
    uint32_t value = m.u32(4);
    uint16_t token = m.u16(8);
    // The release of a parked frame carries the token of the host's latest
    // start on any channel, so only that one answer is taken whatever its token.
    bool release = c.state == State::kStarting && c.wait_release && code == 2 && value == 0;
    if ((token & 0xFFF0) != c.token && !release) return;
    // The copy this answers, when it names one of ours still remembered.
    const int64_t copy_sent = (token & 0xFFF0) == c.token ? c.copy_sent_us[token & 0xF] : 0;
    auto answered = [&] {
        if (copy_sent > 0) {
            c.timer.answered_copy(s_.micros(), copy_sent);
        } else {
            c.timer.answered(s_.micros());
        }
    };
    switch (code) {
        case 2:
            if (c.state == State::kStarting) {
                if (value != 0) return;
                if (c.wait_release) {
                    c.timer.disarm();
                } else {
                    answered();
                }
                c.state = State::kSending;
                c.window = 0;
                c.tries = 0;
                send_window(channel, false);
                return;
            }
            if (value > c.window && value <= c.data.size() && value == c.window + window_length(c)) {
                answered();
                c.window = value;
                c.tries = 0;
                ++c.windows_done;
                if (s_.stalled(c.windows_done)) {
                    c.timer.disarm();
                } else {
                    send_window(channel, false);
                }
            } else if (value < c.window) {
                // The host expects an earlier window (it lost one): go back to it.
                c.window = value;
                if (!s_.stalled(c.windows_done)) send_window(channel, true);
            }
            // The offset of the window under way again: the answer to a
            // block of the window before, repeated after the host had
            // completed it. Only the timer resends this window.
            return;
        case 3:
            if (c.state == State::kSending && value == c.data.size()) {
                answered();
                finish(channel, true);
            } else if (c.state == State::kStarting && value == 0) {
                finish(channel, false);  // the host refused the start
            }
            return;
        case 4:  // the host has no start for this channel (it gave the transfer up)
            c.state = State::kStarting;
            c.window = 0;
            send_start(channel, true);
            return;
        case 5:
            finish(channel, false);
            return;
        default:
            return;
    }
}

void StreamSender::tick(int64_t now) {
    for (uint8_t channel = 0; channel < 4; ++channel) {
        Channel &c = ch_[channel];
        if (!c.active || s_.stalled(c.windows_done)) continue;
        bool waiting_release = c.state == State::kStarting && c.wait_release;
        if (waiting_release) {
            if (now - c.last_send >= s_.timing.frame_retry_ms) send_start(channel, true);
            continue;
        }
        if (!c.timer.due(s_.micros())) continue;
        if (++c.tries > s_.timing.give_up_tries) {
            if (s_.note) s_.note("stream on channel " + std::to_string(channel) + " given up: " + c.name);
            finish(channel, false);
            continue;
        }
        c.timer.timed_out();
        if (c.state == State::kStarting) {
            send_start(channel, true);
        } else {
            send_window(channel, true);
        }
    }
}

}  // namespace nuv::sim
