// The bound link server: its entry points, looked up by name once per process.
#pragma once

#include <cstdint>

#include "NUV_link_server.h"

namespace nuv {

struct LinkServerApi {
    decltype(&vanto_server_init) server_init = nullptr;
    decltype(&vanto_server_send) server_send = nullptr;
    decltype(&vanto_server_linkto) server_linkto = nullptr;
    decltype(&vanto_kill_dev) kill_dev = nullptr;
    decltype(&vanto_search_dev) search_dev = nullptr;
    decltype(&vanto_server_link_proxy) server_link_proxy = nullptr;  // never called
    decltype(&vanto_proxy_state) proxy_state = nullptr;              // never called
    decltype(&vanto_server_enable) server_enable = nullptr;
    decltype(&vanto_server_sendack) server_sendack = nullptr;  // never called
    decltype(&vanto_server_nolink_ack) server_nolink_ack = nullptr;
    decltype(&vanto_server_set) server_set = nullptr;  // never called
};

// The entry points in use. Before a successful bind every pointer is null;
// callers go through the wrappers below, which do nothing then.
const LinkServerApi &link_server();

// Loads the link server beside this library, else beside the executable
// (never from the current directory), and looks up its entry points. Returns
// false, after the warning box, when it cannot be loaded or lacks an entry
// point the library calls. Binds once; later calls return the first outcome.
bool bind_link_server();

// Tests put a fake link server in place before Tessel_init; it is then used
// instead of loading one. Passing null goes back to loading.
void install_link_server(const LinkServerApi *api);

// Wrappers: safe before binding (they return -1 and send nothing).
int32_t link_send(uint32_t dev_id, const uint8_t *message, uint16_t length);
int32_t link_linkto(uint32_t dev_id, uint32_t ip, uint16_t port);
int32_t link_kill(uint32_t dev_id);
int32_t link_search(uint16_t port, int32_t mode, const char *ip, vanto_search_cb cb);
int32_t link_nolink_ack(uint32_t dev_id, const char *ip, uint16_t port, const uint8_t *message, uint16_t length,
                        int32_t timeout_ms);

}  // namespace nuv
