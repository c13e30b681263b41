// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"
#include "core/dispatch.h"

namespace nuv {
void handle_record(DeviceEntry &, const MessageReader &) {}
}  // namespace nuv

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_record(int32_t, int32_t *, char *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_record(int32_t *, int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_record_mode(int32_t) { return TESSEL_E_NO_DEVICE; }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_record_ack(int32_t) { return TESSEL_E_NO_DEVICE; }
}
