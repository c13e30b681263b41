// File upload: the host announces a local file under a device path and the
// terminal pulls it chunk by chunk (type 14); the call returns when the last
// chunk has been served. Also the progress report of the running transfer.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "NUV_link_api.h"
#include "core/dispatch.h"
#include "core/op_state.h"
#include "core/request.h"
#include "core/text.h"
#include "docs/document_sender.h"
#include "files/pull_server.h"
#include "files/upload_pump.h"
#include "messages/catalogue.h"
#include "push/stream_channels.h"

namespace nuv {

namespace {

constexpr size_t kUploadRequestBytes = 1500;
constexpr size_t kDevicePathMax = 1483;  // what the request has room for

void abort_upload(DeviceEntry &entry) {
    PullServer &pulls = pull_server(entry);
    // Marked before the file is unpublished, so a pull that finds no file
    // always sees the mark.
    pulls.upload_abandoned.store(true);
    close_transfer_file(entry.dev_id, kRowUpload, pulls.upload_file, [] {});
}

// op_event is set only at the end of the file, so each pass waits the whole
// time-out; the terminal must pull a new offset within each of them.
void watch_upload(DeviceEntry &entry, int32_t timeout) {
    entry.op_event.reset();
    const int32_t wait = timeout < 0 ? 0 : timeout;
    int32_t last = -1;
    while (entry.op_state.load() != kOpIdle) {
        const int32_t offset = pull_server(entry).upload_offset.load();
        if (offset == last) {
            abort_upload(entry);  // later pulls get the end-of-file reply
            break;
        }
        last = offset;
        entry.op_event.wait(wait);
    }
}

}  // namespace

void handle_upload_pull(DeviceEntry &entry, const MessageReader &msg) {
    serve_pull(entry, msg, PullKind::kUpload);
}

}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_send(int32_t dev_id, const char *local_path,
                                                   const char *dev_path, int32_t timeout) {
    using namespace nuv;
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (!local_path || !dev_path) return TESSEL_E_REFUSED;
    const size_t path_length = bounded_length(dev_path, kDevicePathMax + 1);
    if (path_length > kDevicePathMax) return TESSEL_E_REFUSED;
    uint8_t request[kUploadRequestBytes];
    MessageWriter w(request, sizeof request);
    w.u8(0, type_byte(MessageType::kUpload));
    w.u8(2, 1);
    w.text(12, std::string_view(dev_path, path_length));
    const uint16_t length = static_cast<uint16_t>(path_length + 16);

    // Only regular files: a directory opens for reading on some systems and
    // then fails every read.
    if (platform::file_size(local_path) < 0) return TESSEL_E_REFUSED;

    platform::LockGuard guard(entry->request_lock);
    close_left_open(*entry, PullKind::kUpload);  // an upload the terminal never pulled
    FILE *f = std::fopen(local_path, "rb");
    if (!f) return TESSEL_E_REFUSED;
    pull_server(*entry).upload_pos.store(-1);
    pull_server(*entry).upload_file.store(f);
    pull_server(*entry).upload_offset.store(0);
    pull_server(*entry).upload_abandoned.store(false);

    const int32_t state = exchange(*entry, request, length, RequestSpec{kOpUploadRequest, true}, timeout);
    if (state == kOpUploading) watch_upload(*entry, timeout);
    pull_server(*entry).upload_offset.store(0);
    return entry->op_state.load() == kOpIdle ? TESSEL_OK : TESSEL_E_TIMEOUT;
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_process(int32_t dev_id, int32_t *offset) {
    using namespace nuv;
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    const int32_t state = entry->op_state.load();
    if (state == kOpIdle) return TESSEL_E_REFUSED;  // no transfer runs
    if (!offset) return TESSEL_E_REFUSED;
    switch (state) {
        case kOpDocRunning:
            *offset = document_sender(*entry).position.load();
            break;
        case kOpDownloading:
            *offset = stream_channels(*entry).offset[0].load();
            break;
        case kOpUploading:
            *offset = pull_server(*entry).upload_offset.load();
            break;
        default:
            *offset = 0;
            break;
    }
    return TESSEL_OK;
}

}  // extern "C"
