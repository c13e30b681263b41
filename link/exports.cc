// The vanto_* entry points: argument checks and conversion around one Server.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "NUV_link_server.h"
#include "link/server.h"

#include <sodium.h>

namespace nuv::link {
namespace {

// The process's one server. Written once by vanto_server_init under
// g_start_mutex and published through g_server; it lives until the process
// ends (the receive threads may run callbacks until then).
std::mutex g_start_mutex;
std::atomic<Server *> g_server{nullptr};

// Null until vanto_server_init has succeeded, so each caller tests the result. The acquire load
// pairs with the release store in vanto_server_init: a thread that sees the pointer also sees the
// fully built Server behind it.
Server *server() {
    return g_server.load(std::memory_order_acquire);
}

// A host that goes away cleanly (the API library unloads us, or the process
// exits) tells its terminals, so they look for the next host at once. The
// server itself is not torn down here: its threads may still run callbacks
// into a host that is exiting.
struct GoodbyeAtExit {
    // Runs during static destruction. If no server was ever started, the pointer is still null and
    // nothing is sent.
    ~GoodbyeAtExit() {
        if (Server *s = server()) s->say_goodbye();
    }
} g_goodbye;

void report(const std::string &text) {
    std::fprintf(stderr, "NUV_link_server: %s\n", text.c_str());
}

}  // namespace
}  // namespace nuv::link

using nuv::link::server;

extern "C" {

VANTO_EXPORT int32_t VANTO_CALL vanto_server_init(const char *ser_ip, uint16_t ser_port, const uint8_t *key,
                                                  uint8_t *agent_key, int32_t, int32_t, vanto_link_cb link_cb,
                                                  vanto_receive_cb receive_cb, int32_t, int32_t, int32_t) {
    using namespace nuv::link;
    // Held for the whole start, so of two simultaneous calls the second waits and then gets
    // VANTO_INIT_ALREADY instead of starting another Server. A failed call leaves g_server null,
    // so init may be tried again.
    std::lock_guard<std::mutex> guard(g_start_mutex);
    if (server()) return VANTO_INIT_ALREADY;
    ServerConfig config;
    if (!net::parse_ipv4(ser_ip ? ser_ip : "0.0.0.0", config.bind.ip)) {
        report(std::string("bad server address \"") + (ser_ip ? ser_ip : "") + "\"");
        return VANTO_INIT_BAD_ADDRESS;
    }
    config.bind.port = ser_port;
    if (!key) return VANTO_INIT_BAD_KEY;
    // From here on config holds key bytes, so each later way out has to wipe them first.
    std::memcpy(config.key.data(), key, kKeySize);
    // Only the pointer is stored, which is how later in-place rewrites by the host stay visible.
    config.agent_key = agent_key;
    std::string error;
    if (!settings_from_environment(config.network, error)) {
        report(error);
        wipe(config.key.data(), config.key.size());
        return VANTO_INIT_BAD_SETTING;
    }
    ServerCallbacks callbacks;
    // A null link_cb leaves on_link empty. The lambda supplies 0 for the unused parameter and
    // discards the host's return value.
    if (link_cb)
        callbacks.on_link = [link_cb](uint32_t dev_id, uint8_t *record) { link_cb(dev_id, 0, record); };
    if (receive_cb)
        callbacks.on_message = [receive_cb](uint32_t dev_id, const uint8_t *m, uint32_t n, int32_t number) {
            receive_cb(dev_id, 0, m, n, number);
        };
    auto started = Server::start(config, std::move(callbacks), error);
    // Comes before the result is tested, so success and failure both clear the local key copy.
    wipe(config.key.data(), config.key.size());
    if (!started) {
        report(error);
        return VANTO_INIT_CANNOT_BIND;
    }
    // release() gives up ownership so that no destructor stops the Server when this function
    // returns.
    g_server.store(started.release(), std::memory_order_release);
    return 0;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_server_send(uint32_t dev_id, const uint8_t *message, uint16_t length) {
    auto *s = server();
    return s ? s->send(dev_id, message, length) : -1;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_server_linkto(uint32_t dev_id, uint32_t ip_host_order, uint16_t port) {
    auto *s = server();
    return s ? s->linkto(dev_id, ip_host_order, port) : -1;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_kill_dev(uint32_t dev_id) {
    auto *s = server();
    return s ? s->kill(dev_id) : -1;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_search_dev(uint16_t port, int32_t mode, const char *ip,
                                                 vanto_search_cb cb) {
    auto *s = server();
    if (!s) return -1;
    nuv::link::SearchCallback callback;
    if (cb)
        callback = [cb](uint32_t dev_id, const uint8_t *record, uint32_t ip_host) {
            cb(dev_id, record, ip_host, 0, 0);
        };
    return s->search(port, mode, ip, std::move(callback));
}

VANTO_EXPORT int32_t VANTO_CALL vanto_server_enable(int32_t enable) {
    auto *s = server();
    if (!s) return -1;
    s->enable(enable != 0);
    return 0;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_server_nolink_ack(uint32_t dev_id, const char *ip, uint16_t port,
                                                        const uint8_t *message, uint16_t length,
                                                        int32_t timeout_ms) {
    auto *s = server();
    // Without a server the answer is 0, not the -1 used elsewhere: 1 means acknowledged, and a
    // host testing for nonzero would take -1 as an acknowledgement.
    return s ? s->nolink_ack(dev_id, ip, port, message, length, timeout_ms) : 0;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_server_counters(uint64_t *counts, int32_t capacity) {
    auto *s = server();
    if (!s) return -1;
    using nuv::link::Drop;
    int32_t n = nuv::link::kDropCount;
    // Fills no more than the caller has room for: capacity 4 writes counts[0] to counts[3]. Null
    // counts or a capacity of 0 writes nothing, yet the full number is still returned, so a caller
    // can ask for the size first.
    for (int32_t i = 0; counts && i < capacity && i < n; ++i)
        counts[i] = s->counters().get(static_cast<Drop>(i));
    return n;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_derive_terminal_key(const uint8_t *site_key, uint32_t dev_id,
                                                          uint8_t *terminal_key) {
    // crypto_ready is checked here because this function may run before any vanto_server_init.
    if (!site_key || !terminal_key || dev_id == 0 || !nuv::link::crypto_ready()) return -1;
    auto key = nuv::link::derive_terminal_key(site_key, dev_id);
    std::memcpy(terminal_key, key.data(), key.size());
    // sodium_memzero is used because a plain memset on a dying local could be optimised away,
    // leaving the key on the stack.
    sodium_memzero(key.data(), key.size());
    return 0;
}

VANTO_EXPORT int32_t VANTO_CALL vanto_server_link_proxy(void) {
    return -1;
}
VANTO_EXPORT int32_t VANTO_CALL vanto_proxy_state(void) {
    return -1;
}
VANTO_EXPORT int32_t VANTO_CALL vanto_server_sendack(void) {
    return -1;
}
VANTO_EXPORT int32_t VANTO_CALL vanto_server_set(void) {
    return -1;
}

}  // extern "C"
