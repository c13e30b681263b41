// One terminal as the library keeps it. Created by the first link report or
// connect, never freed (the table hands out stable pointers).
//
// Threads: host threads (exports), link server threads (callbacks) and the
// keep-alive thread all touch an entry. Scalars that cross threads are atomics;
// buffers are guarded as noted at each group.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace nuv {

constexpr int kStreamChannels = 4;
constexpr int kStreamSlots = 10;
constexpr int kStreamSlotBytes = 1200;
constexpr int kDocPackets = 10;
constexpr int kDocPacketBytes = 1044;
constexpr int kTextBytes = 1200;
constexpr int kPathBytes = 260;
constexpr int kListBufferBytes = 40000;

// Marker value of stream_sink[0] while the listing reply buffer is the sink.
inline FILE *const kMemorySink = reinterpret_cast<FILE *>(static_cast<uintptr_t>(1));

struct DeviceEntry {
    explicit DeviceEntry(uint32_t id, int32_t first_request_seq) : dev_id(id), request_seq(first_request_seq) {}
    DeviceEntry(const DeviceEntry &) = delete;
    DeviceEntry &operator=(const DeviceEntry &) = delete;

    // Constant after construction (next is published once, by the table).
    std::atomic<DeviceEntry *> next{nullptr};
    const uint32_t dev_id;

    // Link state: written by link_callback and the connect operations.
    std::atomic<int32_t> device_type{0};
    std::atomic<uint8_t *> device_record{nullptr};  // LinkDeviceRecord, owned by the link server
    std::atomic<uint32_t> last_seen{0};              // tick of the latest link report or message; 0 = cleared
    std::atomic<int32_t> came_online{0};
    std::atomic<uint32_t> relink_ip{0};  // host order; 0 = none
    std::atomic<uint16_t> relink_port{0};

    // Request exchange: one request at a time under request_lock (host threads
    // only); handlers store op_state, then set op_event.
    std::atomic<int32_t> op_state{0};
    platform::Event op_event{true};
    platform::Lock request_lock;
    std::atomic<int32_t> request_seq;

    // Status reported by the terminal.
    std::atomic<int32_t> remain_record{0};
    std::atomic<int32_t> remain_file{0};
    std::atomic<uint32_t> device_time{0};  // PackedDateTime; 0 = never reported

    // Sequence marks of the inbound channels, checked and raised under seq_lock.
    int32_t control_seq = 0;  // types 2, 10, 15, 16
    int32_t status_seq = 0;   // type 1
    int32_t pull_seq = 0;     // types 4, 14
    int32_t cmd_ret_seq = 0;  // type 6
    int32_t record_seq = 0;   // type 12
    int32_t stream_seq = 0;   // type 13, kept by the stream handler
    int32_t stream_seq_high = 0;

    // Command answers: written by the type 6 handler before it moves op_state,
    // read by the waiting host thread after.
    std::atomic<int32_t> cmd_ret_int{0};
    char cmd_ret_text[kTextBytes] = {};

    // Document transfer: driven by the type 1 handler (one at a time through
    // busy row 0) while the host thread holds request_lock.
    std::atomic<int32_t> doc_phase{0};
    std::atomic<FILE *> doc_file{nullptr};
    uint32_t doc_size = 0;
    uint8_t doc_start[256] = {};
    uint16_t doc_start_len = 0;
    uint8_t doc_packets[kDocPackets][kDocPacketBytes] = {};
    int32_t doc_packet_len[kDocPackets] = {};
    int32_t doc_packet_count = 0;
    std::atomic<int32_t> doc_position{0};
    std::atomic<int32_t> doc_transfer_id{0};

    // Records and frame hand-over, under record_lock.
    platform::Lock record_lock;
    uint8_t record_kind = 0;
    std::atomic<int32_t> record_reader_busy{0};
    std::atomic<int32_t> record_pending{0};
    int32_t record_sub = 0;
    uint32_t record_no = 0;
    char record_text[kTextBytes] = {};
    platform::Event record_event{true};
    int32_t record_more = 0;
    int32_t held_type = 0;
    char *held_line = nullptr;  // 1100 bytes, allocated on first use
    bool line_held = false;     // held_line holds a line (possibly empty) until Tessel_record_ack

    std::atomic<int32_t> frame_reader_busy{0};
    std::atomic<int32_t> frame_ready{0};
    char frame_info[500] = {};
    platform::Event frame_event{true};
    char autosave_path[kPathBytes] = {};  // under the stream lock
    // Whether channel 1's sink is the file of a Tessel_get_frame (FrameHostFile,
    // push/frames.cc). Written under the stream lock, read by that call without.
    std::atomic<int32_t> frame_host_file{0};

    // Upload stream (type 13), under the device's stream lock.
    int32_t stream_started[kStreamChannels] = {};
    std::atomic<FILE *> stream_sink[kStreamChannels] = {};
    char *list_buffer = nullptr;  // kListBufferBytes, allocated on first use
    std::atomic<int32_t> list_length{0};
    std::atomic<int32_t> stream_offset[kStreamChannels] = {};
    int32_t stream_filled[kStreamChannels] = {};
    int32_t stream_window[kStreamChannels] = {};
    int32_t stream_window_bytes[kStreamChannels] = {};
    uint8_t stream_last_slot[kStreamChannels] = {};
    uint8_t stream_slots[kStreamChannels][kStreamSlots][kStreamSlotBytes] = {};
    uint16_t stream_slot_len[kStreamChannels][kStreamSlots] = {};
    // Bit s set = slot s holds a block of the current window. Kept apart from
    // stream_slot_len because a block may be empty, and a window completes only
    // when every slot it needs holds one.
    uint16_t stream_slot_taken[kStreamChannels] = {};
    int32_t stream_quiet[kStreamChannels] = {};
    std::atomic<int32_t> stream_token{0};

    // Listing cursor into list_buffer: the host thread parses under request_lock
    // and the stream lock; reply open resets it under the stream lock.
    const char *list_cursor = nullptr;
    char *list_dir = nullptr;

    char download_path[kPathBytes] = {};
    // Set when the local file of the running download could not be written
    // (a full disk): the download then ends with a local file error, not success.
    std::atomic<int32_t> download_write_failed{0};

    // Upload and firmware pumps: the type 14 / type 4 handlers (busy rows 3 / 2)
    // and the host thread that started them.
    std::atomic<FILE *> upload_file{nullptr};
    std::atomic<int32_t> upload_offset{0};
    // The host gave up on the upload: later pulls get the failure reply, not the
    // end of the file, or the terminal would keep the part it has as the whole.
    std::atomic<bool> upload_abandoned{false};
    std::atomic<FILE *> update_file{nullptr};
    std::atomic<int32_t> update_state{0};

    // list_dir points into list_buffer and owns nothing.
    ~DeviceEntry() {
        delete[] held_line;
        delete[] list_buffer;
    }
};

}  // namespace nuv
