// One terminal as the library keeps it: its link state and its request
// channel. What each feature keeps per device lives in that feature's part,
// created on first use. Created by the first link report or connect, never
// freed while the library runs (the table hands out stable pointers).
//
// Threads: host threads (exports), link server threads (callbacks) and the
// keep-alive thread all touch an entry. Scalars that cross threads are atomics;
// buffers are guarded as noted at each group.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/feature_part.h"
#include "platform/platform.h"

namespace nuv {

constexpr int kTextBytes = 1200;
constexpr int kPathBytes = 260;

struct DocumentSender;
struct RecordInbox;
struct FrameInbox;
struct StreamChannels;
struct ListingReply;
struct PullServer;

struct DeviceEntry {
    // seq_lock: the library object's lock of every sequence mark.
    DeviceEntry(uint32_t id, int32_t first_request_seq, platform::Lock &seq_lock)
        : dev_id(id), seq_lock(seq_lock), request_seq(first_request_seq) {}
    DeviceEntry(const DeviceEntry &) = delete;
    DeviceEntry &operator=(const DeviceEntry &) = delete;

    // Constant after construction (next is published once, by the table).
    std::atomic<DeviceEntry *> next{nullptr};
    const uint32_t dev_id;
    // Where the table's walk meets this entry (DeviceTable::position_of);
    // written by the table before the entry is published, constant after.
    uint64_t table_position = 0;
    platform::Lock &seq_lock;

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
    int32_t control_seq NUV_GUARDED_BY(seq_lock) = 0;  // types 2, 10, 15, 16
    int32_t status_seq NUV_GUARDED_BY(seq_lock) = 0;   // type 1
    int32_t pull_seq NUV_GUARDED_BY(seq_lock) = 0;     // types 4, 14
    int32_t cmd_ret_seq NUV_GUARDED_BY(seq_lock) = 0;  // type 6
    int32_t record_seq NUV_GUARDED_BY(seq_lock) = 0;   // type 12
    int32_t stream_seq NUV_GUARDED_BY(seq_lock) = 0;   // type 13, kept by the stream handler
    int32_t stream_seq_high NUV_GUARDED_BY(seq_lock) = 0;

    // Command answers: written by the type 6 handler before it moves op_state,
    // read by the waiting host thread after.
    std::atomic<int32_t> cmd_ret_int{0};
    char cmd_ret_text[kTextBytes] = {};

    // Each feature's share, created on the feature's first use of this device
    // (the folder of each type says what guards its fields).
    FeatureSlot<DocumentSender> document_sender;  // docs/document_sender.h
    FeatureSlot<RecordInbox> record_inbox;        // push/record_inbox.h
    FeatureSlot<FrameInbox> frame_inbox;          // push/frame_inbox.h
    FeatureSlot<StreamChannels> stream_channels;  // push/stream_channels.h
    FeatureSlot<ListingReply> listing_reply;      // files/listing_reply.h
    FeatureSlot<PullServer> pull_server;          // files/pull_server.h
};

}  // namespace nuv
