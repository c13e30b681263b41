// The push subsystem's share of the library object (core/runtime.h): the
// record acknowledgement mode, the frame autosave setting, and the positions
// of the two select scans. Created on first use, freed with the library object.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/feature_part.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "core/ready_queue.h"

namespace nuv {

struct RecordDelivery : FeaturePart {
    // The acknowledgement mode: 0 automatic, anything else acknowledge-on-request.
    // Written only by Tessel_record_mode, read without a lock by the reader and
    // Tessel_record_ack; a change applies to calls that start after it.
    std::atomic<int32_t> mode{0};
    // Serialises Tessel_select_record; never taken by callbacks.
    platform::Lock select_lock;
    // Table position where the last select stopped (core/ready_queue.h).
    uint64_t cursor NUV_GUARDED_BY(select_lock) = DeviceTable::head_position(0);
    // The entries whose inbox holds a pending record; added and removed
    // under the entry's inbox lock, with the inbox's pending flag.
    ReadyQueue ready;
};

constexpr size_t kAutosaveDirBytes = 220;

struct FrameCapture : FeaturePart {
    // The autosave switch. Written by Tessel_autosave_frame under
    // autosave_lock (cleared before the directory changes, set only after),
    // read by frame sink open under the same lock together with the directory.
    std::atomic<int32_t> autosave_on{0};
    // Innermost (taken under the stream lock).
    platform::Lock autosave_lock;
    // Without a trailing separator.
    char autosave_dir[kAutosaveDirBytes] NUV_GUARDED_BY(autosave_lock) = {};
    // Serialises Tessel_autosave_frame callers, so each call's switch,
    // directory and folder creation go together. Never taken by callbacks.
    platform::Lock autosave_call_lock;
    // Serialises Tessel_select_frame; never taken by callbacks.
    platform::Lock select_lock;
    uint64_t cursor NUV_GUARDED_BY(select_lock) = DeviceTable::head_position(0);
    // The entries with a parked frame; added under the frame inbox's lock,
    // removed under the stream lock, with the inbox's ready flag.
    ReadyQueue ready;
};

inline RecordDelivery &record_delivery(const Runtime &rt) { return rt.record_delivery.get(); }
inline FrameCapture &frame_capture(const Runtime &rt) { return rt.frame_capture.get(); }

}  // namespace nuv
