#include "core/runtime.h"

#include <algorithm>

#include "push/record_stream.h"

namespace nuv {

Runtime &runtime() {
    // Built on first use, which the static below makes happen at load.
    static Runtime *state = new Runtime();  // never destroyed: callbacks may run during exit
    return *state;
}

namespace {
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

void reset_runtime_for_tests() {
    Runtime &rt = runtime();
    rt.table.clear_for_tests();
    rt.initialised = 0;
    std::fill(std::begin(rt.agent_key), std::end(rt.agent_key), 0);
    rt.prng_state = 0;
    rt.doc_counter = 0;
    rt.slot_row_len = 0;
    for (auto &row : rt.busy_rows)
        for (auto &slot : row) slot = 0;
    rt.record_event_any.set();
    rt.frame_event_any.set();
    rt.online_event.set();
    rt.dispatch_pause = 0;
    reset_record_stream_for_tests();  // its cursor points into the table just cleared
}

}  // namespace nuv
