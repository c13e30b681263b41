// The file request (message type 11): one message for listing, creating,
// deleting and renaming on a terminal and for starting a download. The
// terminal never answers with type 11; it answers with an upload stream on
// channel 0 ("*M" for a reply text, "*W" for a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/device_entry.h"

namespace nuv {

enum FileOp : uint8_t {
    kFileList = 1,
    kFileDelete = 2,
    kFileDownload = 3,
    kFileRename = 5,
    kFileMkdir = 6,
};

constexpr size_t kFileRequestBytes = 1500;
constexpr size_t kFileRequestTextOffset = 8;
// Texts of the listing and change requests.
constexpr size_t kFileRequestMaxText = 1000;
// A download's text fills the message up to its padding.
constexpr size_t kDownloadMaxText = 1483;

// Fills buffer (zeroed first) with the request of code and text; bytes 4-7 are
// left for the request number. Returns the length to send (text + 12), or 0
// when the text is longer than max_text: nothing is sent then, since a cut
// path would name a different file on the terminal.
uint16_t build_file_request(uint8_t (&buffer)[kFileRequestBytes], uint8_t code, std::string_view text,
                            size_t max_text);

// Empties the reply text and the listing cursor (every file request does this
// before it sends). Takes the stream lock.
void forget_listing(DeviceEntry &entry);

// Sends a built request and waits for the end of its reply stream: half the
// time-out, one resend, the other half, then up to timeout + 1000 ms more once
// the reply has started. Takes request_lock. Returns 0 or -2.
int32_t run_file_request(DeviceEntry &entry, uint8_t *message, uint16_t length, int32_t timeout);

}  // namespace nuv
