// Firmware update: the host announces an image with its size and byte sum and
// returns at once; the terminal pulls the image (type 4) while the pump
// answers in the background. update_state alone says whether an update runs.
#include <cstdio>

#include "NUV_link_api.h"
#include "core/byte_sum.h"
#include "core/dispatch.h"
#include "core/link_server.h"
#include "core/request.h"
#include "files/pull_server.h"
#include "files/upload_pump.h"
#include "messages/catalogue.h"

namespace nuv {

void handle_firmware_pull(DeviceEntry &entry, const MessageReader &msg) {
    serve_pull(entry, msg, PullKind::kFirmware);
}

namespace {

struct ImageSums {
    uint32_t size = 0;
    uint32_t sum = 0;  // every byte as 0-255, wrapping
};

bool sum_image(FILE *f, ImageSums &out) {
    uint8_t piece[1024];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) {
        out.size += static_cast<uint32_t>(n);
        out.sum = byte_sum(piece, n, out.sum);
    }
    return !std::ferror(f) && std::fseek(f, 0, SEEK_SET) == 0;
}

}  // namespace

}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_dev_update(int32_t dev_id, const char *image_path) {
    using namespace nuv;
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    // An empty path clears the state: the only way to start again after a
    // terminal stopped pulling halfway.
    if (!image_path || image_path[0] == '\0') {
        int32_t state = pull_server(*entry).update_state.load();
        while (state != kUpdatePreparing && !pull_server(*entry).update_state.compare_exchange_weak(state, kUpdateIdle)) {
        }
    }
    int32_t idle = kUpdateIdle;
    if (!pull_server(*entry).update_state.compare_exchange_strong(idle, kUpdatePreparing)) return TESSEL_E_STATE;

    close_left_open(*entry, PullKind::kFirmware);
    // Only regular files: a directory opens for reading on some systems.
    FILE *f = image_path && platform::file_size(image_path) >= 0 ? std::fopen(image_path, "rb") : nullptr;
    ImageSums sums;
    if (!f || !sum_image(f, sums)) {
        if (f) std::fclose(f);
        pull_server(*entry).update_state.store(kUpdateIdle);
        return TESSEL_E_REFUSED;
    }
    uint8_t announcement[20] = {};
    announcement[0] = type_byte(MessageType::kFirmware);
    announcement[2] = kPullAnnounce;
    store_u32(announcement + 4, sums.size);
    store_u32(announcement + 8, sums.sum);
    pull_server(*entry).update_pos.store(-1);
    pull_server(*entry).update_file.store(f);
    pull_server(*entry).update_state.store(kUpdateAnnounced);
    link_send(entry->dev_id, announcement, sizeof announcement);
    return TESSEL_OK;
}

}  // extern "C"
