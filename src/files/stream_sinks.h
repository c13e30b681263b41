// The sinks of upload-stream channel 0 that the file operations provide: the
// reply buffer of a file request ("*M") and the local file of a download
// ("*W"). Called by the stream handler on the receive thread while it holds the
// device's stream lock (push/upload_stream.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/device_entry.h"
#include "push/stream_sink.h"

namespace nuv {

// A "*M" start on channel 0: creates the reply buffer on first use, empties
// the text and the listing cursor, moves a waiting file request 10 -> 11, and
// returns the sink that fills the buffer. Never fails. The sink appends each
// block while the text stays at most kListBufferBytes - 1 bytes (a block that
// would pass that is dropped whole); when closed it terminates the text, and a
// complete transfer ends a file request waiting in 11 (a start that replaced a
// half-received reply does not). A host giving up does not drop it.
std::unique_ptr<StreamSink> reply_open(DeviceEntry &entry);
// A start under any other name on channel 0: empties the text.
void reply_reset(DeviceEntry &entry);

// A "*W" start on any channel. Opens the download's local path for writing (truncated) and
// moves a download 12 -> 13 whether or not that worked. Refuses (null, nothing
// opened) while no download is pending on the device (op_state 12 or 13), so a
// terminal cannot truncate the file of a download that is over.
FILE *download_open(DeviceEntry &entry);
// Channel 0's file sink was closed at the end of its transfer: 13 -> 0.
// written: every byte reached the file (no write or close failed).
void download_close(DeviceEntry &entry, bool written);

}  // namespace nuv
