// The record inbox's share of a device entry: the one record kept for the
// host and the line handed out but not yet confirmed. The type 12 handler
// stores under lock; the host's reader (one per entry, reader_busy) takes
// lines under the same lock. pending and reader_busy are atomics that scans
// over every entry read without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/device_entry.h"
#include "core/feature_part.h"
#include "platform/platform.h"

namespace nuv {

struct RecordInbox : FeaturePart {
    ~RecordInbox() override { delete[] held_line; }

    // Innermost: no library lock is taken while it is held.
    platform::Lock lock;
    std::atomic<int32_t> reader_busy{0};
    std::atomic<int32_t> pending{0};
    platform::Event event{true};
    uint8_t kind NUV_GUARDED_BY(lock) = 0;
    int32_t sub NUV_GUARDED_BY(lock) = 0;
    uint32_t number NUV_GUARDED_BY(lock) = 0;
    char text[kTextBytes] NUV_GUARDED_BY(lock) = {};
    int32_t more NUV_GUARDED_BY(lock) = 0;
    int32_t held_type NUV_GUARDED_BY(lock) = 0;
    char *held_line NUV_GUARDED_BY(lock) = nullptr;  // 1100 bytes, allocated on first use
    bool line_held NUV_GUARDED_BY(lock) = false;     // held_line holds a line (possibly empty) until Tessel_record_ack
};

inline RecordInbox &record_inbox(const DeviceEntry &entry) { return entry.record_inbox.get(); }

}  // namespace nuv
