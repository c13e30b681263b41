// Whether a terminal counts as online: heard from (a link report or a
// message) less than 80 s ago. last_seen 0 is the mark a connect or disconnect
// leaves, "not heard from", whatever the tick count; otherwise it would read as
// recent while the tick count is below 80000 (after boot and after each wrap).
#pragma once

#include <cstdint>

#include "core/device_entry.h"
#include "platform/platform.h"

namespace nuv {

constexpr uint32_t kOnlineWindowMs = 80000;

inline bool is_online(const DeviceEntry &entry) {
    const uint32_t last_seen = entry.last_seen.load();
    return last_seen != 0 && platform::ticks_between(last_seen, platform::tick_ms()) < kOnlineWindowMs;
}

}  // namespace nuv
