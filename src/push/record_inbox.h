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

// A Tessel_get_record waiting for this device's next record. The record
// handler takes the line into the reader's buffers itself, under the inbox
// lock, and sends the acknowledgement the line makes due before it lets the
// reader go, so the terminal's next record does not wait for the host thread
// to wake. Lives on the reader's stack; the reader leaves only once it is
// unregistered and, if it was given a line, the handler is done with it.
struct RecordWaiter {
    enum State : int32_t { kWaiting = 0, kGiven = 1, kDone = 2 };
    RecordWaiter(bool request_mode, int32_t *type, char *line)
        : on_request(request_mode), ret_type(type), ret_char(line) {}
    const bool on_request;  // the acknowledgement mode the reader's call runs in
    int32_t *const ret_type;
    char *const ret_char;
    // kGiven: the line is in ret_char, its acknowledgement (if due) not yet
    // sent; kDone: the handler no longer touches the waiter.
    std::atomic<int32_t> state{kWaiting};
};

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
    RecordWaiter *waiter NUV_GUARDED_BY(lock) = nullptr;  // the reader waiting for a record, if any
};

inline RecordInbox &record_inbox(const DeviceEntry &entry) { return entry.record_inbox.get(); }

}  // namespace nuv
