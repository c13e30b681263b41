/*
 * One detached thread repeats a pass over the device table for the life of the process, reading
 * each entry's last_seen and remembered address to decide whether to send a link request.
 */
#include "core/keepalive.h"

#include "core/link_server.h"
#include "core/online.h"
#include "core/runtime.h"

namespace nuv {

// Slept after a pass ends, so relink spacing adds to it: 500 silent entries at 20 ms each stretch
// the cycle to about 20 s.
constexpr uint32_t kPassIntervalMs = 10000;
constexpr uint32_t kRelinkSpacingMs = 20;

int keepalive_pass() {
    int relinked = 0;
    runtime().table.walk([&](DeviceEntry &e) {
        // Plain difference: a cleared last_seen (0) counts as heard at tick 0 here.
        if (platform::ticks_between(e.last_seen.load(), platform::tick_ms()) < kOnlineWindowMs) return true;
        uint32_t ip = e.relink_ip.load();
        uint16_t port = e.relink_port.load();
        if (ip == 0 || port == 0) return true;
        link_linkto(e.dev_id, ip, port);
        // Counts requests, not successes: the result of link_linkto is ignored, and an entry still
        // silent is asked again next pass.
        ++relinked;
        platform::sleep_ms(kRelinkSpacingMs);
        return true;
    });
    return relinked;
}

void start_keepalive_thread() {
    Runtime &rt = runtime();
    bool expected = false;
    // The exchange lets one caller through, so concurrent calls cannot start two threads; a failed
    // start clears the flag so that a later call can retry.
    if (!rt.keepalive_running.compare_exchange_strong(expected, true)) return;
    if (!platform::start_detached_thread([] {
            for (;;) {
                keepalive_pass();
                platform::sleep_ms(kPassIntervalMs);
            }
        })) {
        rt.keepalive_running = false;
    }
}

}  // namespace nuv
