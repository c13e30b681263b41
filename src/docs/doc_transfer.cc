// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"
#include "core/dispatch.h"

namespace nuv {
void handle_status_and_document(DeviceEntry &, const MessageReader &) {}
}  // namespace nuv

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_docfile(int32_t, int32_t, const char *, const char *, int32_t) { return TESSEL_E_NO_DEVICE; }
}
