// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_frame(int32_t, char *, const char *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_frame(int32_t *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_autosave_frame(int32_t, const char *) { return TESSEL_E_NO_DEVICE; }
}
