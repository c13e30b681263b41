// The sinks of upload-stream channel 0 that the file operations provide: the
// reply buffer of a file request ("*M") and the local file of a download
// ("*W"). Called by the stream handler on the receive thread while it holds the
// device's stream lock (push/upload_stream.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/device_entry.h"

namespace nuv {

// A "*M" start on channel 0: creates list_buffer on first use, empties the
// text and the listing cursor, moves a waiting file request 10 -> 11. Never fails.
void reply_open(DeviceEntry &entry);
// A start under any other name on channel 0: empties the text.
void reply_reset(DeviceEntry &entry);
// One block of a written window. The text stays at most kListBufferBytes - 1
// bytes; a block that would pass that is dropped whole.
void reply_append(DeviceEntry &entry, const uint8_t *bytes, size_t length);
// The memory sink was closed: terminates the text. complete: the transfer's last
// window arrived, which ends a file request waiting in 11; a start that replaced
// a half-received reply does not.
void reply_close(DeviceEntry &entry, bool complete);

// A "*W" start on any channel. Opens download_path for writing (truncated) and
// moves a download 12 -> 13 whether or not that worked. Refuses (null, nothing
// opened) while no download is pending on the device (op_state 12 or 13), so a
// terminal cannot truncate the file of a download that is over.
FILE *download_open(DeviceEntry &entry);
// Channel 0's file sink was closed at the end of its transfer: 13 -> 0.
// written: every byte reached the file (no write or close failed).
void download_close(DeviceEntry &entry, bool written);

}  // namespace nuv
