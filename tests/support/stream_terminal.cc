/*
 * Plays the sending side of a windowed upload through a FakeTerminal. Free functions lay out the
 * type 13 messages, and StreamTerminal sends them under one channel and token. It keeps no
 * acknowledgements of its own: each query scans what the fake link server has recorded for this
 * terminal, so a transfer tells its own answers from earlier ones by counting.
 */
#include "support/stream_terminal.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

namespace nuv::test {

std::ostream &operator<<(std::ostream &os, const StreamAckMsg &ack) {
    return os << "{ch " << int(ack.channel) << " code " << int(ack.code) << " value " << ack.value
              << " token " << ack.token << "}";
}

uint8_t check_byte(const Bytes &data) {
    uint8_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    return sum;
}

// i * 31 alone would repeat every 256 bytes, so the i >> 8 term shifts each later page. With seed
// 0, byte 0 is 1 and byte 256 is 8.
Bytes pattern_bytes(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>((i * 31 + (i >> 8) * 7 + seed * 13 + 1) & 0xFF);
    return out;
}

Bytes stream_start_message(uint8_t channel, const std::string &name, uint8_t count, uint16_t token) {
    return Msg(13, 16).u8(2, channel).u8(3, 1).u16(10, token).u8(12, count).text(16, name);
}

Bytes stream_block_message(uint8_t channel, uint32_t offset, uint8_t slot, const Bytes &data, bool last,
                           uint16_t token, uint8_t check_delta) {
    Msg m(13, 16);
    // The length field has 16 bits, so data must stay within 65535 bytes.
    m.u8(2, channel).u8(3, 2).u32(4, offset).u16(8, static_cast<uint16_t>(data.size())).u16(10, token);
    m.u8(12, slot).u8(13, last ? 1 : 0);
    if (!data.empty()) m.raw(16, data);  // Msg::raw copies from data(), which may be null when empty
    // The check byte directly follows the data, so its place moves with the size. An empty block
    // has it at 16, holding just check_delta.
    m.u8(16 + data.size(), static_cast<uint8_t>(check_byte(data) + check_delta));
    return m;
}

StreamTerminal::StreamTerminal(FakeTerminal &terminal, uint8_t channel, uint16_t token)
    : terminal_(terminal), channel_(channel), token_(token) {}

int32_t StreamTerminal::start(const std::string &name, uint8_t count) {
    return terminal_.send(stream_start_message(channel_, name, count, token_));
}

int32_t StreamTerminal::block(uint32_t offset, uint8_t slot, const Bytes &data, bool last,
                              uint8_t check_delta) {
    return terminal_.send(stream_block_message(channel_, offset, slot, data, last, token_, check_delta));
}

void StreamTerminal::resend_block(int32_t sequence, uint32_t offset, uint8_t slot, const Bytes &data,
                                  bool last) {
    terminal_.send_as(sequence, stream_block_message(channel_, offset, slot, data, last, token_));
}

std::vector<StreamAckMsg> StreamTerminal::acks() const {
    std::vector<StreamAckMsg> out;
    for (const auto &m : FakeLinkServer::instance().sent_of_type(terminal_.dev_id(), 13)) {
        if (m.bytes.size() < 4 || m.bytes[2] != channel_) continue;
        out.push_back({m.bytes[2], m.bytes[3], m.u32(4), m.u16(8)});
    }
    return out;
}

std::optional<StreamAckMsg> StreamTerminal::last_ack() const {
    auto all = acks();
    if (all.empty()) return std::nullopt;
    return all.back();
}

// n counts from 1 over the channel's whole record, not from this call, and must not be 0. The
// record is read before the clock, so a time-out of 0 still looks once.
std::optional<StreamAckMsg> StreamTerminal::wait_ack(size_t n, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto all = acks();
        if (all.size() >= n) return all[n - 1];
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<StreamAckMsg> StreamTerminal::send_transfer(const std::string &name, const Bytes &data,
                                                        uint8_t window, size_t block_bytes,
                                                        size_t max_windows) {
    const size_t before = acks().size();
    auto produced = [&] {
        auto all = acks();
        return std::vector<StreamAckMsg>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    start(name, window);
    auto answer = last_ack();
    // The count is compared first because answer may be empty when nothing new came. Nothing waits
    // here: the acknowledgement must be on record when start() returns.
    if (acks().size() == before || answer->code != 2) return produced();

    size_t pos = 0;
    uint32_t offset = answer->value;
    for (size_t w = 0; w < max_windows; ++w) {
        const size_t answered = acks().size();
        for (uint8_t slot = 0; slot < window; ++slot) {
            const size_t n = std::min(block_bytes, data.size() - pos);
            Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(pos),
                        data.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
            const bool last = pos == data.size();
            // The blocks of a window share one offset and differ by slot. 2500 bytes in blocks of
            // 1100 with window 2 go out as 1100 and 1100, then 300 flagged last under the next
            // announced offset.
            block(offset, slot, chunk, last);
            if (last) break;
        }
        if (acks().size() == answered) break;  // the window was not completed
        answer = last_ack();
        if (answer->code != 2) break;
        offset = answer->value;
    }
    return produced();
}

// Only the latest number is remembered, so numbers 5, 5, 6, 5 give true, false, true, true.
bool FileRequestFilter::is_new(const SentMessage &m) {
    if (m.type() != 11) return false;
    const uint32_t number = m.u32(4);
    if (last_ && *last_ == number) return false;
    last_ = number;
    return true;
}

}  // namespace nuv::test
