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

    // Innermost but for the busy-row locks; may be taken under a stream lock.
    platform::Lock lock;
    std::atomic<int32_t> reader_busy{0};
    std::atomic<int32_t> pending{0};
    platform::Event event{true};
    uint8_t kind = 0;
    int32_t sub = 0;
    uint32_t number = 0;
    char text[kTextBytes] = {};
    int32_t more = 0;
    int32_t held_type = 0;
    char *held_line = nullptr;  // 1100 bytes, allocated on first use
    bool line_held = false;     // held_line holds a line (possibly empty) until Tessel_record_ack
};

inline RecordInbox &record_inbox(const DeviceEntry &entry) { return entry.record_inbox.get(); }

}  // namespace nuv
