// The upload stream handler. A transfer on a channel begins with a start that
// names the content and announces blocks per window; blocks are stored in the
// window's slots, checked by their 8-bit sum, and written to the sink in slot
// order in one pass when the window is complete. The terminal drives; the host
// answers each start and each completed window.
#include "push/upload_stream.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "core/byte_sum.h"
#include "core/bytes.h"
#include "core/dispatch.h"
#include "core/link_server.h"
#include "core/runtime.h"
#include "files/stream_sinks.h"
#include "messages/catalogue.h"
#include "push/frame_sink.h"
#include "push/stream_channels.h"

namespace nuv {

namespace {

constexpr size_t kHeaderBytes = 16;
constexpr uint16_t kMaxBlockBytes = 1100;
constexpr uint8_t kMaxWindow = kStreamSlots;
constexpr size_t kNameScan = 256;
constexpr size_t kMinName = 2;
constexpr size_t kMaxName = 253;
constexpr char kCaption[] = "NUV_Link";

constexpr int kFrameSinkChannel = 1;
constexpr uint8_t kOpStart = 1;
constexpr uint8_t kOpBlock = 2;

static_assert(kMaxBlockBytes + 1 <= kStreamSlotBytes, "a slot holds a block and its check byte");

// An answer decided under the stream lock and sent after it is released.
struct PendingAck {
    bool due = false;
    uint8_t code = 0;
    uint32_t value = 0;

    void set(uint8_t c, uint32_t v) {
        due = true;
        code = c;
        value = v;
    }
};

// The stream's sequence marks. A link report resets them under seq_lock
// without the stream lock, so every access goes through seq_lock too.
bool newer_than_stream_seq(const DeviceEntry &entry, int32_t sequence) {
    platform::LockGuard guard(entry.seq_lock);
    return sequence > entry.stream_seq;
}
void set_stream_seq(DeviceEntry &entry, int32_t sequence) {
    platform::LockGuard guard(entry.seq_lock);
    entry.stream_seq = sequence;
}
void raise_stream_seq_high(DeviceEntry &entry, int32_t sequence) {
    platform::LockGuard guard(entry.seq_lock);
    if (sequence > entry.stream_seq_high) entry.stream_seq_high = sequence;
}
void accept_window_seq(DeviceEntry &entry) {
    platform::LockGuard guard(entry.seq_lock);
    entry.stream_seq = entry.stream_seq_high;
}

void clear_window(StreamChannels &channels, int ch) NUV_REQUIRES(channels.lock) {
    channels.window_bytes[ch] = 0;
    channels.filled[ch] = 0;
    channels.slot_taken[ch] = 0;
    std::memset(channels.slot_len[ch], 0, sizeof channels.slot_len[ch]);
}

// complete: the window holding the last block was written. A start that
// replaces a transfer midway closes its sink with complete = false, so the
// operation waiting on it does not take a half-received file or reply as done.
void close_sink(DeviceEntry &entry, StreamChannels &channels, int ch, bool complete) NUV_REQUIRES(channels.lock) {
    std::unique_ptr<StreamSink> sink = std::move(channels.sink[ch]);
    if (sink) sink->finish(entry, complete);
}

// A failed write or close is not reported to the terminal, which cannot act on
// it; a download learns of it so it does not report success.
void finish_download(DeviceEntry &entry, bool complete, bool written) {
    if (complete) download_close(entry, written);
}
void finish_frame(DeviceEntry &entry, bool complete, bool) {
    frame_sink_finish(entry, complete);
}

// What closing a file sink ends depends on its channel: a download on 0, a
// frame on 1, nothing on 2 and 3.
std::unique_ptr<StreamSink> file_sink(FILE *file, int ch) {
    if (!file) return nullptr;
    if (ch == 0) return std::make_unique<FileSink>(file, StreamSink::Kind::kDownloadFile, finish_download);
    if (ch == kFrameSinkChannel) return std::make_unique<FileSink>(file, StreamSink::Kind::kFrameFile, finish_frame);
    return std::make_unique<FileSink>(file, StreamSink::Kind::kPlainFile, nullptr);
}

bool is_exactly(std::string_view name, std::string_view marker) {
    return name == marker;
}

// Opens the channel for a start; true when a sink is bound. The caller holds
// the stream lock. Code 5 goes out from here, still under the lock, because the
// terminal must see it before the refusal.
bool open_channel(DeviceEntry &entry, StreamChannels &channels, int ch, const MessageReader &msg, uint8_t count,
                  uint16_t token) NUV_REQUIRES(channels.lock) {
    channels.started[ch] = 1;
    if (count > kMaxWindow) {
        platform::warning_box("MaxCount Upload", kCaption);
        return false;
    }
    // A window of no blocks would count its bytes without ever writing them.
    if (count == 0) return false;

    channels.window[ch] = count;
    clear_window(channels, ch);
    channels.last_slot[ch] = 0;
    const int32_t noted = channels.offset[ch].exchange(0);

    if (channels.sink[ch]) {
        // Nothing written yet: the terminal repeats a start it had no answer to.
        if (noted == 0) return true;
        close_sink(entry, channels, ch, false);
    }

    const size_t room = msg.length() - kHeaderBytes;
    const uint8_t *name_bytes = msg.data() + kHeaderBytes;
    const void *nul = std::memchr(name_bytes, 0, room < kNameScan ? room : kNameScan);
    const size_t name_len =
        nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - name_bytes) : kNameScan;
    if (!nul || name_len < kMinName || name_len > kMaxName) {
        send_stream_ack(entry, ch, kAckBadName, 0, token);
        platform::warning_box("Name too long,upload", kCaption);
        return false;
    }
    const std::string_view name(reinterpret_cast<const char *>(name_bytes), name_len);

    std::unique_ptr<StreamSink> sink;
    if (ch == 0 && is_exactly(name, "*M")) {
        sink = reply_open(entry);
    } else {
        if (ch == 0) reply_reset(entry);
        if (is_exactly(name, "*W")) {
            sink = file_sink(download_open(entry), ch);
        } else if (ch == kFrameSinkChannel) {
            sink = file_sink(frame_sink_open(entry, name), ch);
        } else {
            channels.quiet[ch] = 0;
        }
    }
    if (!sink) return false;
    channels.sink[ch] = std::move(sink);
    channels.offset[ch].store(0);
    return true;
}

void handle_start(DeviceEntry &entry, StreamChannels &channels, int ch, const MessageReader &msg, int32_t sequence,
                  PendingAck &ack) NUV_REQUIRES(channels.lock) {
    const uint16_t token = msg.u16(10);
    set_stream_seq(entry, sequence);
    channels.token.store(token);
    if (open_channel(entry, channels, ch, msg, msg.u8(12), token)) {
        ack.set(kAckNextOffset, 0);
    } else if (channels.quiet[ch] != 1) {
        ack.set(kAckEnded, 0);
    }
}

// Writes slots 0..needed-1 to the sink in slot order; returns the bytes written.
uint32_t write_window(StreamChannels &channels, int ch, int needed) NUV_REQUIRES(channels.lock) {
    StreamSink &sink = *channels.sink[ch];
    uint32_t written = 0;
    for (int s = 0; s < needed; ++s) {
        const uint16_t len = channels.slot_len[ch][s];
        if (len == 0) continue;
        sink.write(channels.slots[ch][s], len);
        written += len;
    }
    sink.end_window();
    return written;
}

void handle_block(DeviceEntry &entry, StreamChannels &channels, int ch, const MessageReader &msg, int32_t sequence,
                  PendingAck &ack) NUV_REQUIRES(channels.lock) {
    if (!channels.sink[ch]) {
        set_stream_seq(entry, sequence);
        if (channels.started[ch] == 1) {
            ack.set(kAckEnded, static_cast<uint32_t>(channels.offset[ch].load()));
        } else {
            ack.set(kAckNeverStarted, 0);
        }
        return;
    }

    const uint32_t expected = static_cast<uint32_t>(channels.offset[ch].load());
    if (msg.u32(4) != expected) {
        ack.set(kAckNextOffset, expected);
        return;
    }

    const uint16_t len = msg.u16(8);
    const uint8_t slot = msg.u8(12);
    const bool last = msg.u8(13) != 0;
    const int window = channels.window[ch];
    uint8_t &last_slot = channels.last_slot[ch];
    // Unusable blocks are dropped unanswered; the terminal's repeat brings the
    // transfer on. A slot outside the announced window, or after the block that
    // ended the transfer, would be counted without ever being written.
    if (slot >= kStreamSlots || slot >= window) return;
    if (channels.slot_taken[ch] & (1u << slot)) return;
    if (len > kMaxBlockBytes) return;
    if (last_slot != 0 && (last || slot >= last_slot)) return;
    const uint8_t *data = msg.bytes(kHeaderBytes, static_cast<size_t>(len) + 1);
    if (!data) return;
    if (len != 0) {
        if (static_cast<uint8_t>(byte_sum(data, len)) != data[len]) return;
    }

    std::memcpy(channels.slots[ch][slot], data, len);
    channels.slot_len[ch][slot] = len;
    channels.slot_taken[ch] = static_cast<uint16_t>(channels.slot_taken[ch] | (1u << slot));
    channels.filled[ch] += 1;
    channels.window_bytes[ch] += len;
    if (last) last_slot = static_cast<uint8_t>(slot + 1);
    raise_stream_seq_high(entry, sequence);

    const int needed = last_slot != 0 ? last_slot : window;
    const uint16_t all_needed = static_cast<uint16_t>((1u << needed) - 1u);
    if ((channels.slot_taken[ch] & all_needed) != all_needed) return;

    accept_window_seq(entry);
    const uint32_t written = write_window(channels, ch, needed);
    const uint32_t offset = expected + written;
    channels.offset[ch].store(static_cast<int32_t>(offset));
    clear_window(channels, ch);

    if (last_slot != 0) {
        last_slot = 0;
        close_sink(entry, channels, ch, true);
        ack.set(kAckEnded, offset);
    } else {
        ack.set(kAckNextOffset, offset);
    }
}

}  // namespace

platform::Lock &stream_lock(const DeviceEntry &entry) {
    return runtime().stream_locks[entry.dev_id % runtime().stream_locks.size()];
}

void send_stream_ack(const DeviceEntry &entry, int channel, uint8_t code, uint32_t value, uint16_t token) {
    uint8_t message[kStreamAckBytes];
    MessageWriter out(message, sizeof message);
    out.u8(0, type_byte(MessageType::kStream));
    out.u8(2, static_cast<uint8_t>(channel));
    out.u8(3, code);
    out.u32(4, value);
    out.u16(8, token);
    link_send(entry.dev_id, message, kStreamAckBytes);
}

void drop_stream_file(DeviceEntry &entry, int channel) {
    if (channel < 0 || channel >= kStreamChannels) return;
    StreamChannels &channels = stream_channels(entry);
    platform::LockGuard guard(channels.lock);
    std::unique_ptr<StreamSink> &sink = channels.sink[channel];
    if (sink && sink->drop()) sink.reset();
}

bool bind_stream_file(DeviceEntry &entry, int channel, FILE *file) {
    if (channel < 0 || channel >= kStreamChannels || !file) return false;
    StreamChannels &channels = stream_channels(entry);
    platform::LockGuard guard(channels.lock);
    if (channels.sink[channel]) return false;
    clear_window(channels, channel);
    channels.last_slot[channel] = 0;
    channels.offset[channel].store(0);
    channels.sink[channel] = file_sink(file, channel);
    return true;
}

const StreamSink *bound_sink(DeviceEntry &entry, int channel) {
    if (channel < 0 || channel >= kStreamChannels) return nullptr;
    StreamChannels &channels = stream_channels(entry);
    platform::LockGuard guard(channels.lock);
    return channels.sink[channel].get();
}

void handle_stream(DeviceEntry &entry, const MessageReader &msg, int32_t sequence) {
    if (!msg.covers(kHeaderBytes)) return;
    const int ch = msg.u8(2);
    if (ch >= kStreamChannels) return;
    const uint8_t op = msg.u8(3);
    const uint16_t token = msg.u16(10);

    PendingAck ack;
    {
        StreamChannels &channels = stream_channels(entry);
        platform::LockGuard guard(channels.lock);
        if (!newer_than_stream_seq(entry, sequence)) return;
        if (op == kOpStart) {
            handle_start(entry, channels, ch, msg, sequence, ack);
        } else if (op == kOpBlock) {
            handle_block(entry, channels, ch, msg, sequence, ack);
        } else {
            return;
        }
    }
    if (ack.due) send_stream_ack(entry, ch, ack.code, ack.value, token);
}

}  // namespace nuv
