// PLACEHOLDER: not built yet; the issue that owns this file replaces it.
#include "push/frame_sink.h"

namespace nuv {
FILE *frame_sink_open(DeviceEntry &, std::string_view) {
    return nullptr;
}
void frame_sink_finish(DeviceEntry &, bool) {}
}  // namespace nuv
