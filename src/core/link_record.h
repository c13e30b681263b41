// Read access to the link server's 128-byte LinkDeviceRecord, by byte offset.
// The link server and the lock-state handler update the record in place while
// hosts read it, byte by byte; a LinkRecord reads a copy taken the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace nuv {

class LinkRecord {
public:
    static constexpr size_t kSize = 128;
    explicit LinkRecord(const uint8_t *record) : r_(record ? bytes_ : nullptr, record ? kSize : 0) {
        if (!record)
            return;
        // atomic_ref needs a non-const object; the loads write nothing.
        uint8_t *shared = const_cast<uint8_t *>(record);
        for (size_t i = 0; i < kSize; ++i)
            bytes_[i] = std::atomic_ref<uint8_t>(shared[i]).load(std::memory_order_relaxed);
    }
    LinkRecord(const LinkRecord &) = delete;  // views point into the copy
    LinkRecord &operator=(const LinkRecord &) = delete;

    uint32_t device_id() const { return r_.u32(0); }
    uint32_t ip() const { return r_.u32(16); }
    uint32_t mask() const { return r_.u32(20); }
    uint32_t gateway() const { return r_.u32(24); }
    uint32_t server_ip() const { return r_.u32(28); }
    int32_t server_id() const { return r_.i32(32); }
    uint16_t device_port() const { return r_.u16(36); }
    uint16_t server_port() const { return r_.u16(38); }
    const uint8_t *mac() const { return r_.bytes(40, 6); }
    uint8_t lock_state() const { return r_.u8(46); }
    int32_t device_type() const { return r_.i32(48); }
    uint8_t photo_param() const { return r_.u8(60); }
    uint8_t finger_param() const { return r_.u8(61); }
    std::string_view firmware() const { return r_.text(64, 32); }
    std::string_view serial() const { return r_.text(96, 32); }

    static constexpr size_t kLockStateOffset = 46;

private:
    uint8_t bytes_[kSize];
    MessageReader r_;
};

}  // namespace nuv
