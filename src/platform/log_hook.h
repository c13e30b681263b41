// The host's replacement for the warning box (Tessel_set_log_hook).
#pragma once

#include <cstdint>

#include "NUV_link_api.h"

namespace nuv::platform {

void set_log_hook(TesselLogHook hook, void *ctx);
// Hands "caption: text" to the host's hook; false when none is set, and the
// warning box shows it as before.
bool send_to_log_hook(int32_t level, const char *text, const char *caption);
// A box captioned "Error" is an error; every other box a warning.
int32_t warning_level(const char *caption);

}  // namespace nuv::platform
