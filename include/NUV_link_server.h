/* NUV link server: the transport library that NUV_link_api loads at run time.
 *
 * The API library finds it beside itself first, then beside the host executable,
 * never in the current directory. All entry points use C linkage; on 32-bit
 * Windows they are __stdcall with undecorated names.
 *
 * Callbacks run on the link server's own threads, possibly several at once and
 * for the same dev_id. They may call vanto_server_send.
 */
#ifndef NUV_LINK_SERVER_H
#define NUV_LINK_SERVER_H

#include <stdint.h>

#if defined(_WIN32)
#define VANTO_CALL __stdcall
#ifdef NUV_LINK_SERVER_BUILD
#define VANTO_EXPORT __declspec(dllexport)
#else
#define VANTO_EXPORT
#endif
#else
#define VANTO_CALL
#define VANTO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the LinkDeviceRecord the link server keeps per dev_id. */
#define VANTO_DEVICE_RECORD_SIZE 128

/* record points to the device's 128-byte LinkDeviceRecord, owned by the link
 * server and valid for the life of the process (one per dev_id). */
typedef int32_t(VANTO_CALL *vanto_link_cb)(uint32_t dev_id, uintptr_t unused, uint8_t *record);
/* sequence is the terminal's own message number, unchanged: the library filters repeats. */
typedef int32_t(VANTO_CALL *vanto_receive_cb)(uint32_t dev_id, uintptr_t unused, const uint8_t *message,
                                              uint32_t length, int32_t sequence);
/* record is valid for the duration of the call; ip is the sender's address in host order. */
typedef int32_t(VANTO_CALL *vanto_search_cb)(uint32_t dev_id, const uint8_t *record, uint32_t ip,
                                             uintptr_t unused1, uintptr_t unused2);

/* Binds ser_ip:ser_port. key: 16 bytes, read during the call only. agent_key:
 * 16 bytes that live on and may be rewritten in place; read at each handshake.
 * Returns 0 when started, nonzero when it cannot bind or the address is bad. */
VANTO_EXPORT int32_t VANTO_CALL vanto_server_init(const char *ser_ip, uint16_t ser_port, const uint8_t *key,
                                                  uint8_t *agent_key, int32_t reserved1, int32_t reserved2,
                                                  vanto_link_cb link_cb, vanto_receive_cb receive_cb,
                                                  int32_t reserved3, int32_t reserved4, int32_t reserved5);
/* Queues one message to a linked device; thread-safe, never blocks on the network. */
VANTO_EXPORT int32_t VANTO_CALL vanto_server_send(uint32_t dev_id, const uint8_t *message, uint16_t length);
/* Asks the terminal at ip:port (host order) to link. 0xFFFFFFFF: the address
 * last seen for dev_id, else the search targets on port 3350. */
VANTO_EXPORT int32_t VANTO_CALL vanto_server_linkto(uint32_t dev_id, uint32_t ip_host_order, uint16_t port);
/* Ends the link; later datagrams of that link are dropped. */
VANTO_EXPORT int32_t VANTO_CALL vanto_kill_dev(uint32_t dev_id);
/* mode 0: broadcast on port plus the search list; mode 2: the address ip. */
VANTO_EXPORT int32_t VANTO_CALL vanto_search_dev(uint16_t port, int32_t mode, const char *ip, vanto_search_cb cb);
/* Nothing is delivered to the callbacks before vanto_server_enable(1). */
VANTO_EXPORT int32_t VANTO_CALL vanto_server_enable(int32_t enable);
/* Delivers a message to a terminal that is not linked ("0.0.0.0": broadcast and
 * search list) and waits up to timeout_ms for its acknowledgement: 1 if it came. */
VANTO_EXPORT int32_t VANTO_CALL vanto_server_nolink_ack(uint32_t dev_id, const char *ip, uint16_t port,
                                                        const uint8_t *message, uint16_t length,
                                                        int32_t timeout_ms);
/* Exported and looked up by the API library, never called by it: each returns -1. */
VANTO_EXPORT int32_t VANTO_CALL vanto_server_link_proxy(void);
VANTO_EXPORT int32_t VANTO_CALL vanto_proxy_state(void);
VANTO_EXPORT int32_t VANTO_CALL vanto_server_sendack(void);
VANTO_EXPORT int32_t VANTO_CALL vanto_server_set(void);

#ifdef __cplusplus
}
#endif

#endif
