// Copying one file from a terminal: a file request with code 3, answered by a
// "*W" upload stream on channel 0 that the stream handler writes into the
// download's local path. The caller's thread watches the stream's progress
// once per time-out and gives up on a stall.
#include <cstdio>
#include <string>

#include "NUV_link_api.h"
#include "core/dispatch.h"
#include "core/op_state.h"
#include "core/request.h"
#include "core/text.h"
#include "files/file_request.h"
#include "files/listing_reply.h"
#include "files/stream_sinks.h"
#include "push/stream_channels.h"
#include "push/upload_stream.h"

namespace nuv {

namespace {

// Creates or truncates the local file before anything is sent, creating the
// folders on the way when it cannot. False when it still cannot be written.
bool create_empty(const char *path) {
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        make_directories(path, true);
        f = std::fopen(path, "wb");
    }
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Gives up on a download that made no progress for a whole time-out. The
// pause keeps stream handlers out while the file is closed; op_state stays 13.
void abort_download(DeviceEntry &entry) {
    with_dispatch_paused([&entry] { drop_stream_file(entry, 0); });
}

int32_t download(DeviceEntry &entry, const char *dev_path, const char *local_path, int32_t timeout) {
    ListingReply &reply = listing_reply(entry);
    uint8_t message[kFileRequestBytes];
    const std::string text = "0," + std::string(dev_path) + "," + std::string(local_path);
    const uint16_t length = build_file_request(message, kFileDownload, text, kDownloadMaxText);
    if (length == 0) return TESSEL_E_REFUSED;
    if (bounded_length(local_path, kPathBytes) >= static_cast<size_t>(kPathBytes)) return TESSEL_E_REFUSED;
    if (!create_empty(local_path)) return TESSEL_E_REFUSED;

    platform::LockGuard guard(entry.request_lock);
    {
        platform::LockGuard stream_guard(reply.lock);
        copy_text(reply.download_path, sizeof reply.download_path, local_path);
    }
    forget_listing(entry);
    reply.download_write_failed.store(0);
    const int32_t state = exchange(entry, message, length, RequestSpec{kOpDownloadRequest, true}, timeout);

    if (state == kOpDownloading) {
        const int32_t wait_ms = timeout < 0 ? 0 : timeout;
        entry.op_event.reset();
        int64_t last = -1;
        // op_event is set only when the file is complete, so each pass waits the
        // whole time-out: at least one window must arrive per time-out.
        while (entry.op_state.load() != kOpIdle) {
            const int32_t current = stream_channels(entry).offset[0].load();
            if (current == last) {
                abort_download(entry);
                break;
            }
            last = current;
            entry.op_event.wait(wait_ms);
        }
    }
    stream_channels(entry).offset[0].store(0);
    if (entry.op_state.load() != kOpIdle) return TESSEL_E_TIMEOUT;
    // The file is all there only when every write reached it.
    return reply.download_write_failed.load() ? TESSEL_E_REFUSED : TESSEL_OK;
}

}  // namespace

FILE *download_open(DeviceEntry &entry) {
    const int32_t state = entry.op_state.load();
    if (state != kOpDownloadRequest && state != kOpDownloading) return nullptr;
    ListingReply &reply = listing_reply(entry);
    reply.lock.held_by_caller();  // called by the stream handler, under the stream lock
    FILE *file = std::fopen(reply.download_path, "wb");
    // The download counts as started even when its file cannot be opened: the
    // refused start then makes no progress and the caller gives up after one
    // time-out.
    settle_op(entry, kOpDownloadRequest, kOpDownloading);
    return file;
}

void download_close(DeviceEntry &entry, bool written) {
    if (!written) listing_reply(entry).download_write_failed.store(1);
    settle_op(entry, kOpDownloading, kOpIdle);
}

}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_get(int32_t dev_id, const char *dev_path,
                                                  const char *local_path, int32_t timeout) {
    nuv::DeviceEntry *entry = nuv::find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (!dev_path || !local_path || !*local_path) return TESSEL_E_REFUSED;
    return nuv::download(*entry, dev_path, local_path, timeout);
}

}  // extern "C"
