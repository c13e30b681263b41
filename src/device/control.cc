// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_cmd(int32_t, const char *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_cmd_ret(int32_t, const char *, int32_t *, char *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_lock_dev(int32_t, int32_t, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_datatime(int32_t, const char *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_ip(int32_t, const char *, const char *, const char *) { return TESSEL_E_NO_DEVICE; }
}
