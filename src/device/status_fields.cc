// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "device/status.h"

namespace nuv {
void apply_device_status(DeviceEntry &, const MessageReader &) {}
}  // namespace nuv
