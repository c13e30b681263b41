// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_online(int32_t, int32_t, DeviceInfo *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_onlineEx(int32_t, int32_t, char *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_remain(int32_t, int32_t *, int32_t *) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_wait_online(int32_t *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_dev(int32_t, int32_t) { return TESSEL_E_NO_DEVICE; }
}
