#include "core/runtime.h"

#include <algorithm>

namespace nuv {

namespace {

// The current library object. Replaced only by start_fresh_runtime, which
// tests call with no other thread in the library.
std::atomic<Runtime *> &current() {
    static std::atomic<Runtime *> object{new Runtime()};  // never destroyed: callbacks may run during exit
    return object;
}

}  // namespace

Runtime &runtime() {
    return *current().load(std::memory_order_acquire);
}

void start_fresh_runtime() {
    delete current().exchange(new Runtime(), std::memory_order_acq_rel);
}

namespace {
// Built at load, so an export called before Tessel_init finds it.
[[maybe_unused]] Runtime &g_built_at_load = runtime();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

int parse_hex_key(const char *text, uint8_t out[16]) {
    if (!text) return 0;
    int n = 0;
    while (n < 16) {
        int hi = hex_digit(text[2 * n]);
        if (hi < 0) break;
        int lo = hex_digit(text[2 * n + 1]);
        if (lo < 0) break;
        out[n++] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return n;
}

int32_t slot_row_len_for(int processors) {
    int64_t n = 2 * static_cast<int64_t>(processors);
    return static_cast<int32_t>(n < 1 ? 1 : n > kMaxSlotRowLen ? kMaxSlotRowLen : n);
}

uint32_t prng_next() {
    // Not locked, as callers only need spread, not uniqueness; the atomic keeps
    // concurrent callers free of data races.
    Runtime &rt = runtime();
    uint32_t state = (platform::tick_ms() + rt.prng_state.load(std::memory_order_relaxed)) * 0x47BD19EBu;
    rt.prng_state.store(state, std::memory_order_relaxed);
    return state % 65536u;
}

}  // namespace nuv
