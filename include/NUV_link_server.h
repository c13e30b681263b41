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

/* Binds ser_ip:ser_port. key: the 16-byte site key, read during the call only
 * (each terminal holds only the key vanto_derive_terminal_key gives for it). agent_key:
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
/* Results of vanto_server_init other than 0. The link server also writes one
 * line naming the cause (never a key) to standard error. */
#define VANTO_INIT_BAD_ADDRESS 1 /* ser_ip is not a dotted IPv4 address */
#define VANTO_INIT_BAD_KEY 2     /* key is null */
#define VANTO_INIT_BAD_SETTING 3 /* NUV_LINK_SEARCH, NUV_LINK_BROADCAST or NUV_LINK_DISCOVERY_PORT is bad */
#define VANTO_INIT_CANNOT_BIND 4 /* the address or port cannot be bound (in use, not local) */
#define VANTO_INIT_ALREADY 5     /* the link server already runs in this process */

/* Counters of dropped datagrams, for tests and tools (not looked up by the API
 * library). Fills counts[0 .. capacity-1] in the order below and returns how
 * many counters there are (VANTO_DROP_COUNT), or -1 before vanto_server_init. */
#define VANTO_DROP_TOO_SHORT 0       /* shorter than its header and tag */
#define VANTO_DROP_TOO_LONG 1        /* longer than any datagram of the protocol */
#define VANTO_DROP_BAD_HEADER 2      /* wrong magic, version or kind */
#define VANTO_DROP_AUTH_FAILED 3     /* did not authenticate: wrong key, changed or cut */
#define VANTO_DROP_UNKNOWN_SESSION 4 /* its link is not (or no longer) there: killed, earlier link */
#define VANTO_DROP_REPLAYED 5        /* its counter was already seen or is too old */
#define VANTO_DROP_UNEXPECTED 6      /* authentic but not asked for */
#define VANTO_DROP_MALFORMED 7       /* authentic but its content is the wrong size */
#define VANTO_DROP_NOT_ENABLED 8     /* arrived before vanto_server_enable(1) */
#define VANTO_DROP_AGENT_REFUSED 9   /* terminal side only: the server did not prove the agent key */
#define VANTO_DROP_TABLE_FULL 10     /* no room for another device or queued message */
#define VANTO_DROP_SEND_FAILED 11    /* an outgoing datagram the system refused */
#define VANTO_DROP_RATE_LIMITED 12   /* handshake work over the budget of its source, dev_id or host */
#define VANTO_DROP_STALE 13          /* authentic but old: a replayed hello, an answer after its search */
#define VANTO_DROP_COUNT 14
VANTO_EXPORT int32_t VANTO_CALL vanto_server_counters(uint64_t *counts, int32_t capacity);

/* Our extension, for provisioning: derives the 16-byte key of terminal dev_id
 * from the site key (the key given to vanto_server_init), as BLAKE2b with a
 * 16-byte output, keyed with the site key, over "NUV link v2 terminal key",
 * a zero byte and dev_id as u32 little-endian. A terminal is given only its own
 * key. Works without vanto_server_init. 0 done; -1 a null pointer or dev_id 0. */
VANTO_EXPORT int32_t VANTO_CALL vanto_derive_terminal_key(const uint8_t *site_key, uint32_t dev_id,
                                                          uint8_t *terminal_key);

/* Exported and looked up by the API library, never called by it: each returns -1. */
VANTO_EXPORT int32_t VANTO_CALL vanto_server_link_proxy(void);
VANTO_EXPORT int32_t VANTO_CALL vanto_proxy_state(void);
VANTO_EXPORT int32_t VANTO_CALL vanto_server_sendack(void);
VANTO_EXPORT int32_t VANTO_CALL vanto_server_set(void);

#ifdef __cplusplus
}
#endif

#endif
