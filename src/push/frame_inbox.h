// The frame inbox's share of a device entry: the parked frame start waiting
// for Tessel_get_frame, and the autosave file being written. info is guarded
// by lock; autosave_path by the device's stream lock (the stream handler is
// its only user); the rest are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/device_entry.h"
#include "core/feature_part.h"
#include "platform/platform.h"
#include "push/stream_channels.h"

namespace nuv {

struct FrameInbox : FeaturePart {
    explicit FrameInbox(platform::Lock &device_stream_lock) : stream_lock(device_stream_lock) {}

    // Innermost; taken under the stream lock.
    platform::Lock lock;
    platform::Lock &stream_lock;  // the device's
    std::atomic<int32_t> reader_busy{0};
    std::atomic<int32_t> ready{0};
    char info[500] NUV_GUARDED_BY(lock) = {};
    platform::Event event{true};
    char autosave_path[kPathBytes] NUV_GUARDED_BY(stream_lock) = {};
    // Whether channel 1's sink is the file of a Tessel_get_frame (FrameHostFile,
    // push/frames.cc). Written under the stream lock, read by that call without.
    std::atomic<int32_t> host_file{0};
};

inline FrameInbox &frame_inbox(const DeviceEntry &entry) { return entry.frame_inbox.get(stream_lock(entry)); }

}  // namespace nuv
