// Tessel_init and Tessel_set_agent_key.
#include <cstdlib>
#include <cstring>

#include "NUV_link_api.h"
#include "core/dispatch.h"
#include "core/keepalive.h"
#include "core/link_server.h"
#include "core/runtime.h"

namespace nuv {
namespace {

constexpr int kOpenFileLimit = 2048;

int32_t init(const char *ser_ip, int32_t ser_port, const char *key) {
    Runtime &rt = runtime();
    if (rt.initialised.load()) return TESSEL_E_ALREADY;
    uint8_t key_bytes[16] = {};
    parse_hex_key(key, key_bytes);
    if (!bind_link_server()) return TESSEL_E_NO_DEVICE;
    const LinkServerApi &api = link_server();
    int32_t started = api.server_init(ser_ip, static_cast<uint16_t>(ser_port), key_bytes, rt.agent_key, 0, 0,
                                      link_callback, receive_callback, 1, 10000, 0);
    // The key was only needed during the call; do not leave it on the stack.
    volatile uint8_t *wipe = key_bytes;
    for (size_t i = 0; i < sizeof key_bytes; ++i) wipe[i] = 0;
    if (started != 0) return TESSEL_E_TIMEOUT;
    // The link server has refused a bad value already; a link server that
    // does not know the setting leaves the default in place.
    (void)rt.spin.configure(std::getenv("NUV_LINK_SPIN_US"));
    // On a lone processor a spin only holds the processor the answer needs.
    if (platform::processor_count() < 2) rt.spin.set_budget(0);
    // Locks and events exist from load; what init adds is the slot row length.
    rt.slot_row_len.store(slot_row_len_for(platform::processor_count()));
    link_search(0, 0, nullptr, nullptr);
    platform::raise_open_file_limit(kOpenFileLimit);
    rt.doc_counter.store(static_cast<int32_t>(prng_next() + 1));
    api.server_enable(1);
    if (rt.start_keepalive.load()) start_keepalive_thread();
    rt.initialised.store(1);
    return TESSEL_OK;
}

}  // namespace
}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_init(const char *ser_ip, int32_t ser_port, const char *key) {
    return nuv::init(ser_ip, ser_port, key);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_agent_key(const char *agent_key) {
    uint8_t *target = nuv::runtime().agent_key;
    if (!agent_key) {
        std::memset(target, 0, 16);
        return TESSEL_OK;
    }
    nuv::parse_hex_key(agent_key, target);
    return TESSEL_OK;
}

}  // extern "C"
