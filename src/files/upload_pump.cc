#include "files/upload_pump.h"

#include "core/dispatch.h"
#include "core/link_server.h"
#include "core/op_state.h"
#include "files/pull_server.h"
#include "messages/catalogue.h"

namespace nuv {

namespace {

void send_short_reply(const DeviceEntry &entry, uint8_t type, PullReply reply) {
    const uint8_t m[4] = {type, 0, reply, 0};
    link_send(entry.dev_id, m, sizeof m);
}

// The pump ends an update only from the states an announcement leads to.
void end_update(DeviceEntry &entry) {
    PullServer &pulls = pull_server(entry);
    int32_t state = pulls.update_state.load();
    while ((state == kUpdateAnnounced || state == kUpdatePulling) &&
           !pulls.update_state.compare_exchange_weak(state, kUpdateIdle)) {
    }
}

}  // namespace

void close_left_open(DeviceEntry &entry, PullKind kind) {
    PullServer &pulls = pull_server(entry);
    std::atomic<FILE *> &file = kind == PullKind::kUpload ? pulls.upload_file : pulls.update_file;
    if (!file.load()) return;
    close_transfer_file(entry.dev_id, kind == PullKind::kUpload ? kRowUpload : kRowFirmware, file, [] {});
}

void serve_pull(DeviceEntry &entry, const MessageReader &msg, PullKind kind) {
    PullServer &pulls = pull_server(entry);
    if (!msg.covers(8)) return;  // no offset
    const bool upload = kind == PullKind::kUpload;
    const uint8_t type = type_byte(upload ? MessageType::kUpload : MessageType::kFirmware);
    std::atomic<FILE *> &file = upload ? pulls.upload_file : pulls.update_file;
    std::atomic<int64_t> &pos = upload ? pulls.upload_pos : pulls.update_pos;

    SlotClaim slot(upload ? kRowUpload : kRowFirmware, entry.dev_id);
    if (!slot) return;  // the terminal's previous pull is still being answered
    if (!upload) {
        int32_t announced = kUpdateAnnounced;
        pulls.update_state.compare_exchange_strong(announced, kUpdatePulling);
    }
    FILE *f = file.load();
    if (!f) {
        const bool abandoned = upload && pulls.upload_abandoned.load();
        slot.release();
        send_short_reply(entry, type, abandoned ? kPullSeekFailed : kPullEnd);
        return;
    }
    if (upload) settle_op(entry, kOpUploadRequest, kOpUploading);

    // Offsets of 2^31 and more arrive negative and cannot be sought.
    const int32_t offset = msg.i32(4);
    if (offset < 0 || (pos.load() != offset && std::fseek(f, offset, SEEK_SET) != 0)) {
        pos.store(-1);
        if (!upload) end_update(entry);
        slot.release();
        send_short_reply(entry, type, kPullSeekFailed);
        return;
    }
    uint8_t reply[12 + kPullChunkBytes] = {};
    const size_t n = std::fread(reply + 12, 1, kPullChunkBytes, f);
    pos.store(std::ferror(f) ? -1 : offset + static_cast<int64_t>(n));
    if (n > 0) {
        reply[0] = type;
        reply[2] = kPullData;
        store_u32(reply + 4, static_cast<uint32_t>(offset));
        store_u16(reply + 8, static_cast<uint16_t>(n));
        // Stored before the slot is released, so a later pull's offset is never
        // overwritten by this older one.
        if (upload) pulls.upload_offset.store(offset);
        slot.release();
        link_send(entry.dev_id, reply, static_cast<uint16_t>(n + 12));
        return;
    }
    if (std::ferror(f)) {
        // Not the end of the file: answered like a failed seek, so that the
        // terminal does not take a cut file for a whole one. The upload then
        // stalls and its caller gets -2.
        std::clearerr(f);
        if (!upload) end_update(entry);
        slot.release();
        send_short_reply(entry, type, kPullSeekFailed);
        return;
    }
    // End of the file, or an offset at or beyond it.
    FILE *open = f;
    if (file.compare_exchange_strong(open, nullptr)) std::fclose(f);
    if (!upload) end_update(entry);
    slot.release();
    send_short_reply(entry, type, kPullEnd);
    if (upload) settle_op(entry, kOpUploading, kOpIdle);
}

}  // namespace nuv
