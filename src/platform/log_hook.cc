#include "platform/log_hook.h"

#include <mutex>
#include <string>

namespace nuv::platform {
namespace {

// Process-wide: the host's hook and its context, replaced together by
// Tessel_set_log_hook. g_hook_mutex guards both and is held while the hook
// runs, so a replaced hook is never called once the replacement returned.
std::mutex g_hook_mutex;
TesselLogHook g_hook = nullptr;
void *g_hook_ctx = nullptr;

}  // namespace

void set_log_hook(TesselLogHook hook, void *ctx) {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_hook = hook;
    g_hook_ctx = ctx;
}

bool send_to_log_hook(int32_t level, const char *text, const char *caption) {
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    if (!g_hook) return false;
    std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "");
    g_hook(level, line.c_str(), g_hook_ctx);
    return true;
}

int32_t warning_level(const char *caption) {
    return caption && std::string(caption) == "Error" ? TESSEL_LOG_ERROR : TESSEL_LOG_WARNING;
}

}  // namespace nuv::platform
