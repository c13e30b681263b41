// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"
#include "core/dispatch.h"

namespace nuv {
void handle_firmware_pull(DeviceEntry &, const MessageReader &) {}
void handle_upload_pull(DeviceEntry &, const MessageReader &) {}
}  // namespace nuv

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_send(int32_t, const char *, const char *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_dev_update(int32_t, const char *) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_process(int32_t, int32_t *) { return TESSEL_E_NO_DEVICE; }
}
