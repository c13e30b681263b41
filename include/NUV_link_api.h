/* NUV link API: host interface to networked time-attendance and access-control
 * terminals.
 *
 * Every export returns a signed 32-bit result: 0 for success, or a positive
 * dev_id or count where the operation says so, else one of the TESSEL_E_*
 * codes below. Texts are narrow and NUL-terminated. Time-outs are in
 * milliseconds. Call Tessel_init once before anything else; an export called
 * before it returns its "nothing there" result (usually -1).
 *
 * All exports may be called from any number of host threads at once; requests
 * to one terminal are serialised, requests to different terminals run in
 * parallel.
 */
#ifndef NUV_LINK_API_H
#define NUV_LINK_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TESSEL_CALL __stdcall
#ifdef NUV_LINK_API_BUILD
#define TESSEL_EXPORT __declspec(dllexport)
#else
#define TESSEL_EXPORT
#endif
#else
#define TESSEL_CALL
#define TESSEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define TESSEL_OK 0
#define TESSEL_E_NO_DEVICE (-1)  /* no device entry for dev_id, dev_id 0, or nothing left to take */
#define TESSEL_E_TIMEOUT (-2)    /* no answer within the time-out; a null output pointer for the search takers */
#define TESSEL_E_REFUSED (-3)    /* bad argument, local file error, refusal by the terminal, nothing to report */
#define TESSEL_E_STATE (-4)      /* not allowed now: firmware update running, finger index outside 0..9 */
#define TESSEL_E_ALREADY (-10)   /* Tessel_init called again after success */

/* Text buffers the caller provides, in bytes including the NUL. */
#define TESSEL_INFO_TEXT_SIZE 255  /* device-info text line, listing entry, frame name */
#define TESSEL_REPLY_TEXT_SIZE 1021 /* command answer, record line */

/* One terminal, 144 bytes, little-endian; addresses in network byte order
 * (first dotted part at the lowest offset). */
typedef struct DeviceInfo {
    int32_t dev_id;
    int32_t dev_type;
    uint32_t ip;
    uint32_t mask;
    uint32_t gateway;
    int32_t dev_port;
    uint32_t ser_ip;
    int32_t ser_port;
    int32_t ser_id;
    uint8_t dev_mac[6];
    uint8_t reserved[2];
    int32_t lock_state;
    char dev_ver[32];
    char dev_time[32]; /* "yyyy-mm-dd hh:mm:ss" from Tessel_get_online; all zero in search results */
    char dev_sn[32];
} DeviceInfo;

/* Initialisation (returns 0, -1 link server not loaded, -2 link server refused, -10 already done). */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_init(const char *ser_ip, int32_t ser_port, const char *key);
/* key and agent_key: upper-case hexadecimal text, at most 32 digits. Always 0. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_agent_key(const char *agent_key);

/* Our extension beyond the terminal maker's exports: the library's warnings
   (the text of a warning box: a missing link server, an upload stream it cannot
   take) go to this hook instead of the box or standard error. level is one of
   TESSEL_LOG_*; text is "caption: message", valid during the call only. The hook
   may be called on any thread, one call at a time, and must not call
   Tessel_set_log_hook itself; once Tessel_set_log_hook returns, the previous
   hook is not called again. A null hook restores the default. May be called
   before Tessel_init. Always 0. */
#define TESSEL_LOG_ERROR 1
#define TESSEL_LOG_WARNING 2
#define TESSEL_LOG_INFO 3
#define TESSEL_LOG_DEBUG 4
typedef void(TESSEL_CALL *TesselLogHook)(int32_t level, const char *text, void *ctx);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_log_hook(TesselLogHook hook, void *ctx);

/* Discovery. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_go(int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_get(int32_t *ret_devid, int32_t *ret_devtype, DeviceInfo *info);
/* ret_devinfo: at least TESSEL_INFO_TEXT_SIZE bytes. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_get_Ex(int32_t *ret_devid, int32_t *ret_devtype, char *ret_devinfo);

/* Connection. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_connect_dev(const char *dev_ip, int32_t dev_port, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_connect_noip(int32_t dev_id, int32_t dev_port, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_disconnect_dev(int32_t dev_id);

/* Status. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_online(int32_t dev_id, int32_t mode, DeviceInfo *info, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_onlineEx(int32_t dev_id, int32_t mode, char *ret_devinfo,
                                                      int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_remain(int32_t dev_id, int32_t *remain_record, int32_t *remain_file);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_wait_online(int32_t *dev_id, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_dev(int32_t mode, int32_t goto_first);

/* Control and commands. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_cmd(int32_t dev_id, const char *cmd_line, int32_t timeout);
/* cmd_ret_strbuf: at least TESSEL_REPLY_TEXT_SIZE bytes. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_cmd_ret(int32_t dev_id, const char *cmd_line, int32_t *cmd_ret_int,
                                                      char *cmd_ret_strbuf, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_lock_dev(int32_t dev_id, int32_t islock, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_datatime(int32_t dev_id, const char *datatime, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_ip(int32_t dev_id, const char *ip_addr, const char *mask_addr,
                                                const char *gateway_addr);

/* Device files. list_buf: at least TESSEL_INFO_TEXT_SIZE bytes.
 *
 * Tessel_file_getlist with is_next = 0 fetches the listing of dev_dir into the
 * library (0, or -2 when the reply did not end within the time-out); each call
 * with is_next nonzero then writes the next entry's "<dir>/<name>" into list_buf
 * and its size into *file_size (-1 for an entry the terminal reports without a
 * size), or returns -3 when the listing is exhausted, malformed or was never
 * fetched. An entry whose path does not fit list_buf (254 characters and the
 * NUL) is skipped, never cut: a cut path would name a different file. Any other
 * file request to the terminal (mkdir, delete, rename, get) empties the listing.
 *
 * A request whose text ("1,<dir>,", "0,<file>,", "0,<old>,<new>") would exceed
 * 1000 characters, or a Tessel_file_get whose "0,<dev_path>,<local_path>" would
 * exceed 1483, is refused with -3 and nothing is sent; a null text gives -3. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_getlist(int32_t dev_id, const char *dev_dir, char *list_buf,
                                                      int32_t *file_size, int32_t is_next, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_mkdir(int32_t dev_id, const char *dev_dir, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_delete(int32_t dev_id, const char *dev_file, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_rename(int32_t dev_id, const char *old_path, const char *new_path,
                                                     int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_get(int32_t dev_id, const char *dev_path, const char *local_path,
                                                  int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_send(int32_t dev_id, const char *local_path, const char *dev_path,
                                                   int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_dev_update(int32_t dev_id, const char *image_path);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_process(int32_t dev_id, int32_t *offset);

/* Documents. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_docfile(int32_t dev_id, int32_t file_type, const char *file_name,
                                                      const char *doc_file_path, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_doc(int32_t dev_id, const char *doc_file_path, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_rule(int32_t dev_id, const char *doc_file_path, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_note(int32_t dev_id, const char *doc_file_path, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_photo(int32_t dev_id, int32_t user_id, const char *doc_file_path,
                                                        int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_finger(int32_t dev_id, int32_t user_id, int32_t finger_index,
                                                         const char *doc_file_path, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_access_doc(int32_t dev_id, const char *doc_file_path, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_delete_att_photo(int32_t dev_id, int32_t user_id, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_delete_att_finger(int32_t dev_id, int32_t user_id, int32_t finger_index,
                                                           int32_t timeout);

/* Records. ret_char: at least TESSEL_REPLY_TEXT_SIZE bytes. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_record(int32_t dev_id, int32_t *ret_type, char *ret_char,
                                                    int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_record(int32_t *dev_id, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_record_mode(int32_t mode);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_record_ack(int32_t dev_id);

/* Frames. info_buf: at least TESSEL_INFO_TEXT_SIZE bytes. */
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_frame(int32_t dev_id, char *info_buf, const char *pic_path,
                                                   int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_frame(int32_t *dev_id, int32_t timeout);
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_autosave_frame(int32_t is_start, const char *save_dir);

#ifdef __cplusplus
}

static_assert(sizeof(DeviceInfo) == 144, "DeviceInfo is 144 bytes");
static_assert(offsetof(DeviceInfo, dev_type) == 4 && offsetof(DeviceInfo, ip) == 8 &&
                  offsetof(DeviceInfo, mask) == 12 && offsetof(DeviceInfo, gateway) == 16 &&
                  offsetof(DeviceInfo, dev_port) == 20 && offsetof(DeviceInfo, ser_ip) == 24 &&
                  offsetof(DeviceInfo, ser_port) == 28 && offsetof(DeviceInfo, ser_id) == 32 &&
                  offsetof(DeviceInfo, dev_mac) == 36 && offsetof(DeviceInfo, lock_state) == 44 &&
                  offsetof(DeviceInfo, dev_ver) == 48 && offsetof(DeviceInfo, dev_time) == 80 &&
                  offsetof(DeviceInfo, dev_sn) == 112,
              "DeviceInfo field offsets are part of the C interface");
#else
_Static_assert(sizeof(DeviceInfo) == 144, "DeviceInfo is 144 bytes");
#endif

#endif
