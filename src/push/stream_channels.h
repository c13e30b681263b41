// The upload stream's share of a device entry: four channels, each with its
// window of up to ten block slots and its sink. Guarded by the device's stream
// lock (push/upload_stream.h); offset is an atomic that waiting host threads
// read without it. The channel's sequence marks stay in the entry, since link
// reports reset them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/device_entry.h"
#include "core/feature_part.h"
#include "platform/platform.h"
#include "push/stream_sink.h"

namespace nuv {

constexpr int kStreamChannels = 4;
constexpr int kStreamSlots = 10;
constexpr int kStreamSlotBytes = 1200;

// The device's stream lock: one of ten in the library object, by dev_id modulo 10.
platform::Lock &stream_lock(const DeviceEntry &entry);

struct StreamChannels : FeaturePart {
    explicit StreamChannels(platform::Lock &device_stream_lock) : lock(device_stream_lock) {}

    platform::Lock &lock;  // the device's stream lock
    int32_t started[kStreamChannels] NUV_GUARDED_BY(lock) = {};
    std::unique_ptr<StreamSink> sink[kStreamChannels] NUV_GUARDED_BY(lock);  // null = none
    std::atomic<int32_t> offset[kStreamChannels] = {};
    int32_t filled[kStreamChannels] NUV_GUARDED_BY(lock) = {};
    int32_t window[kStreamChannels] NUV_GUARDED_BY(lock) = {};
    int32_t window_bytes[kStreamChannels] NUV_GUARDED_BY(lock) = {};
    uint8_t last_slot[kStreamChannels] NUV_GUARDED_BY(lock) = {};
    uint8_t slots[kStreamChannels][kStreamSlots][kStreamSlotBytes] NUV_GUARDED_BY(lock) = {};
    uint16_t slot_len[kStreamChannels][kStreamSlots] NUV_GUARDED_BY(lock) = {};
    // Bit s set = slot s holds a block of the current window. Kept apart from
    // slot_len because a block may be empty, and a window completes only when
    // every slot it needs holds one.
    uint16_t slot_taken[kStreamChannels] NUV_GUARDED_BY(lock) = {};
    int32_t quiet[kStreamChannels] NUV_GUARDED_BY(lock) = {};
    std::atomic<int32_t> token{0};
};

inline StreamChannels &stream_channels(const DeviceEntry &entry) {
    return entry.stream_channels.get(stream_lock(entry));
}

}  // namespace nuv
