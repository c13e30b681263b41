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
#include "push/stream_sink.h"

namespace nuv {

constexpr int kStreamChannels = 4;
constexpr int kStreamSlots = 10;
constexpr int kStreamSlotBytes = 1200;

struct StreamChannels : FeaturePart {
    int32_t started[kStreamChannels] = {};
    std::unique_ptr<StreamSink> sink[kStreamChannels];  // null = none
    std::atomic<int32_t> offset[kStreamChannels] = {};
    int32_t filled[kStreamChannels] = {};
    int32_t window[kStreamChannels] = {};
    int32_t window_bytes[kStreamChannels] = {};
    uint8_t last_slot[kStreamChannels] = {};
    uint8_t slots[kStreamChannels][kStreamSlots][kStreamSlotBytes] = {};
    uint16_t slot_len[kStreamChannels][kStreamSlots] = {};
    // Bit s set = slot s holds a block of the current window. Kept apart from
    // slot_len because a block may be empty, and a window completes only when
    // every slot it needs holds one.
    uint16_t slot_taken[kStreamChannels] = {};
    int32_t quiet[kStreamChannels] = {};
    std::atomic<int32_t> token{0};
};

inline StreamChannels &stream_channels(const DeviceEntry &entry) { return entry.stream_channels.get(); }

}  // namespace nuv
