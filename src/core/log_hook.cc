// Tessel_set_log_hook: our extension, so a host decides where the library's
// warnings go (a log file, its own window) instead of standard error or a
// modal box.
#include "NUV_link_api.h"
#include "platform/log_hook.h"

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_log_hook(TesselLogHook hook, void *ctx) {
    nuv::platform::set_log_hook(hook, ctx);
    return TESSEL_OK;
}

}  // extern "C"
