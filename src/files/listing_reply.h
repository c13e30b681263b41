// The file operations' share of a device entry: the reply buffer a "*M"
// stream fills and the cursor of the listing read from it, and the local path
// of the running download. Guarded by the device's stream lock; length is an
// atomic that the waiting host thread reads without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/device_entry.h"
#include "core/feature_part.h"
#include "platform/platform.h"
#include "push/stream_channels.h"

namespace nuv {

constexpr int kListBufferBytes = 40000;

struct ListingReply : FeaturePart {
    explicit ListingReply(platform::Lock &device_stream_lock) : lock(device_stream_lock) {}
    ~ListingReply() override { delete[] buffer; }

    platform::Lock &lock;  // the device's stream lock
    char *buffer NUV_PT_GUARDED_BY(lock) = nullptr;  // kListBufferBytes, allocated on the first "*M" start
    std::atomic<int32_t> length{0};
    // Cursor into buffer: the host thread parses under request_lock and the
    // stream lock; reply open resets it under the stream lock. dir points into
    // buffer and owns nothing.
    const char *cursor NUV_GUARDED_BY(lock) = nullptr;
    char *dir NUV_GUARDED_BY(lock) = nullptr;

    char download_path[kPathBytes] NUV_GUARDED_BY(lock) = {};
    // Set when the local file of the running download could not be written
    // (a full disk): the download then ends with a local file error, not success.
    std::atomic<int32_t> download_write_failed{0};
};

inline ListingReply &listing_reply(const DeviceEntry &entry) {
    return entry.listing_reply.get(stream_lock(entry));
}

}  // namespace nuv
