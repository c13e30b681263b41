// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_go(int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_get(int32_t *, int32_t *, DeviceInfo *) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_get_Ex(int32_t *, int32_t *, char *) { return TESSEL_E_NO_DEVICE; }
}
