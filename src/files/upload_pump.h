// The pull pump shared by file uploads (type 14) and firmware images (type 4):
// the terminal names a byte offset, the host answers with up to 1024 bytes of
// the open file from there. Runs on the link server's receive threads, one
// pump of a kind per terminal at a time (busy rows 3 and 2).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/bytes.h"
#include "core/device_entry.h"
#include "core/runtime.h"

namespace nuv {

constexpr size_t kPullChunkBytes = 1024;

enum PullReply : uint8_t { kPullAnnounce = 1, kPullData = 2, kPullEnd = 3, kPullSeekFailed = 4 };

// Firmware update states of DeviceEntry::update_state.
enum UpdateState : int32_t {
    kUpdateIdle = 0,
    kUpdateAnnounced = 1,
    kUpdatePulling = 2,
    // Held by Tessel_dev_update while it opens and sums an image, so that two
    // calls for one terminal cannot both start; the pumps never move it.
    kUpdatePreparing = 3,
};

enum class PullKind { kUpload, kFirmware };

void serve_pull(DeviceEntry &entry, const MessageReader &msg, PullKind kind);

// Closes a file that an earlier transfer left open. A pump may be reading it,
// so dispatch is paused around the close.
void close_left_open(std::atomic<FILE *> &file);

}  // namespace nuv
