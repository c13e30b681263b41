// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "NUV_link_api.h"
#include "core/dispatch.h"

namespace nuv {
void handle_stream(DeviceEntry &, const MessageReader &, int32_t) {}
}  // namespace nuv

