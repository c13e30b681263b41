// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_get(int32_t, const char *, const char *, int32_t) { return TESSEL_E_NO_DEVICE; }
}
