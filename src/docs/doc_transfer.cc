// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"
#include "core/dispatch.h"
#include "device/status.h"

namespace nuv {
// Until the document engine exists, a type 1 message carries status only.
void handle_status_and_document(DeviceEntry &entry, const MessageReader &msg) { apply_device_status(entry, msg); }
}  // namespace nuv

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_docfile(int32_t, int32_t, const char *, const char *, int32_t) { return TESSEL_E_NO_DEVICE; }
}
