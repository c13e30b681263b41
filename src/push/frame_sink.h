// The frame sink of upload-stream channel 1: the stream handler calls these
// at a frame's start and after its file was closed; the frame code decides
// where the bytes go (a host file being collected, or an autosave file).
#pragma once

#include <cstdio>
#include <string_view>

#include "core/device_entry.h"
#include "push/stream_channels.h"

namespace nuv {

// Called on the receive thread under the device's stream lock, for a start on
// channel 1 whose name is not "*W". The start's token is already in
// the entry's stream channels (token). Returns the file the frame's bytes go
// into, or null to refuse the start; the refusal (code 3) is sent unless this
// call made channel 1 quiet (quiet[1] = 1). May take the frame inbox's lock.
FILE *frame_sink_open(DeviceEntry &entry, std::string_view name);

// Called on the receive thread under the stream lock, after the stream
// handler closed channel 1's file and cleared the sink. complete: the window
// holding the transfer's last block was written; false when a new start
// replaced a transfer that had already written part of its frame. A complete
// autosaved frame is moved into place and a collected one ends; a replaced one
// leaves no temporary file, and a frame being collected stays parked.
void frame_sink_finish(DeviceEntry &entry, bool complete);

}  // namespace nuv
