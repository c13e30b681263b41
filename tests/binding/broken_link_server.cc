// A link server that lacks vanto_server_nolink_ack, an entry point the
// library calls: binding it must fail.
#include "NUV_link_server.h"

extern "C" {
VANTO_EXPORT int32_t VANTO_CALL vanto_server_init(const char *, uint16_t, const uint8_t *, uint8_t *, int32_t, int32_t,
                                                  vanto_link_cb, vanto_receive_cb, int32_t, int32_t, int32_t) {
    return 0;
}
VANTO_EXPORT int32_t VANTO_CALL vanto_server_send(uint32_t, const uint8_t *, uint16_t) { return 0; }
VANTO_EXPORT int32_t VANTO_CALL vanto_server_linkto(uint32_t, uint32_t, uint16_t) { return 0; }
VANTO_EXPORT int32_t VANTO_CALL vanto_kill_dev(uint32_t) { return 0; }
VANTO_EXPORT int32_t VANTO_CALL vanto_search_dev(uint16_t, int32_t, const char *, vanto_search_cb) { return 0; }
VANTO_EXPORT int32_t VANTO_CALL vanto_server_enable(int32_t) { return 0; }
}
