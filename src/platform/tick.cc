#include <atomic>

#include "platform/platform.h"

namespace nuv::platform {

uint32_t system_ticks();  // posix/ or win32/

namespace {

// Process-wide: written only by tests (set_tick_source), read by every thread.
std::atomic<TickSource> g_tick_source{nullptr};

}  // namespace

uint32_t tick_ms() {
    TickSource source = g_tick_source.load(std::memory_order_acquire);
    return source ? source() : system_ticks();
}

void set_tick_source(TickSource source) { g_tick_source.store(source, std::memory_order_release); }

}  // namespace nuv::platform
