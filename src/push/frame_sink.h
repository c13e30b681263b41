// The frame sink of upload-stream channel 1: the stream handler calls these
// at a frame's start and end; the frame code decides where the bytes go.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/device_entry.h"

namespace nuv {

// Called under the device's stream lock for a "start" on channel 1 with the
// frame's name text and token. Returns the file to write into, or null to
// refuse the start (the stream handler answers as for a failed start).
FILE *frame_sink_open(DeviceEntry &entry, std::string_view name, int32_t token);
// Called under the stream lock when the frame's stream ends (complete = all
// announced bytes arrived) after the sink file was closed by the stream handler.
void frame_sink_finish(DeviceEntry &entry, bool complete);

}  // namespace nuv
