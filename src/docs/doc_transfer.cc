// Document transfer. The terminal drives it: after the host's start it asks for
// windows of packets, naming the transfer by id + 1, and reports the document
// complete with id + 2. The host reads the file strictly in order into the
// packet buffers of the device's DocumentSender, so a repeated window costs no
// file access; the terminal's positions only label windows.
//
// Who touches what: the caller of Tessel_send_docfile holds request_lock and
// writes the start, the size and the transfer id only while the phase is 0
// (no handler reads them then); the phase moves to 2 last, with a sequentially
// consistent store. The packet buffers and the file belong to the type 1
// handler that holds the device's slot of busy row 0; an abort closes the
// file only inside a dispatch pause, once no handler holds that slot.
#include "docs/doc_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "NUV_link_api.h"
#include "core/bytes.h"
#include "core/dispatch.h"
#include "core/link_record.h"
#include "core/link_server.h"
#include "core/op_state.h"
#include "core/request.h"
#include "core/text.h"
#include "device/status.h"
#include "docs/document_sender.h"
#include "messages/catalogue.h"

namespace nuv {

namespace {

enum DocPhase : int32_t { kPhaseIdle = 0, kPhaseStartSent = 2, kPhaseSending = 3 };
enum DocOperation : uint8_t { kDocStatus = 0, kDocWindowRequest = 1, kDocComplete = 2 };

// Bytes 5, 6, 8-11 and 12-15 of a document status.
constexpr size_t kDocStatusBytes = 16;

void send(const DeviceEntry &entry, const uint8_t *message, size_t length) {
    link_send(entry.dev_id, message, static_cast<uint16_t>(length));
}

void send_idle_reply(const DeviceEntry &entry) {
    uint8_t m[24] = {};
    m[0] = type_byte(MessageType::kStatus);
    std::memset(m + 8, 0xFF, 16);
    send(entry, m, sizeof m);
}

void send_cancel(const DeviceEntry &entry) {
    uint8_t m[12] = {};
    m[0] = type_byte(MessageType::kDocument);
    m[3] = 4;
    send(entry, m, sizeof m);
}

void send_start(const DeviceEntry &entry) {
    DocumentSender &doc = document_sender(entry);
    send(entry, doc.start, doc.start_len);
}

void close_doc_file(DeviceEntry &entry) {
    if (FILE *f = document_sender(entry).file.exchange(nullptr)) std::fclose(f);
}

uint32_t window_position(const DeviceEntry &entry) {
    return load_u32(document_sender(entry).packets[0] + 12);
}

// Header, check byte, padding and send length of packet i, whose n data bytes
// are already in place.
void finish_packet(DeviceEntry &entry, int i, size_t n, bool last, uint32_t position) {
    DocumentSender &doc = document_sender(entry);
    uint8_t *p = doc.packets[i];
    p[0] = type_byte(MessageType::kDocument);
    p[1] = 0;
    p[2] = 0;
    p[3] = 2;
    store_u32(p + 4, static_cast<uint32_t>(doc.transfer_id.load()) + 1u);
    p[8] = static_cast<uint8_t>(i);
    p[9] = last ? 1 : 0;
    store_u16(p + 10, static_cast<uint16_t>(n));
    store_u32(p + 12, position);
    uint8_t sum = 0;
    for (size_t k = 0; k < n; ++k) sum = static_cast<uint8_t>(sum + p[kDocPacketHeader + k]);
    p[kDocPacketHeader + n] = sum;
    std::memset(p + kDocPacketHeader + n + 1, 0, 3);
    doc.packet_len[i] = static_cast<int32_t>(n + 20);
}

// Reads the next window of up to count packets. False when the file is gone:
// the transfer is then over and the cancel has been sent.
bool read_window(DeviceEntry &entry, int count, uint32_t position) {
    DocumentSender &doc = document_sender(entry);
    FILE *f = doc.file.load();
    if (!f) {
        doc.phase.store(kPhaseIdle);
        send_cancel(entry);
        return false;
    }
    doc.packet_count = 0;
    for (int i = 0; i < count; ++i) {
        size_t n = std::fread(doc.packets[i] + kDocPacketHeader, 1, kDocPacketData, f);
        if (n == 0) break;
        finish_packet(entry, i, n, n < kDocPacketData, position);
        ++doc.packet_count;
        if (n < kDocPacketData) break;
    }
    if (std::ferror(f)) {
        // A short read that is not the end of the file: the terminal must not
        // take a cut document for a whole one.
        doc.phase.store(kPhaseIdle);
        close_doc_file(entry);
        send_cancel(entry);
        return false;
    }
    if (doc.packet_count == 0) {
        // Already at the end of the file: one empty last packet.
        finish_packet(entry, 0, 0, true, position);
        doc.packet_count = 1;
    }
    uint8_t *last = doc.packets[doc.packet_count - 1];
    // The file ended inside this window, possibly right after a full packet.
    if (doc.packet_count < count) last[9] = 1;
    if (last[9]) {
        doc.phase.store(kPhaseIdle);
        close_doc_file(entry);
    } else {
        doc.position.store(static_cast<int32_t>(position));
    }
    return true;
}

// The last packet goes out from a copy after the slot is released, so the
// terminal's next request, which may follow at once, is handled rather than
// dropped, and cannot overwrite the packet while it is being sent.
void send_window(DeviceEntry &entry, SlotClaim &slot) {
    DocumentSender &doc = document_sender(entry);
    const int count = doc.packet_count;
    if (count <= 0) {
        slot.release();
        return;
    }
    for (int i = 0; i + 1 < count; ++i) send(entry, doc.packets[i], doc.packet_len[i]);
    uint8_t copy[kDocPacketBytes];
    const size_t length = static_cast<size_t>(doc.packet_len[count - 1]);
    std::memcpy(copy, doc.packets[count - 1], length);
    slot.release();
    send(entry, copy, length);
}

void handle_window_request(DeviceEntry &entry, const MessageReader &msg, SlotClaim &slot, uint32_t ack,
                           uint32_t id) {
    const int32_t phase = document_sender(entry).phase.load();
    if (phase == kPhaseIdle) {
        // The document has been read to its end: the terminal lost packets of
        // the last window and asks for them again.
        if (ack != id + 1u) {
            send_cancel(entry);
            return;
        }
        for (int i = 0; i < document_sender(entry).packet_count; ++i)
            send(entry, document_sender(entry).packets[i], document_sender(entry).packet_len[i]);
        return;
    }
    if (ack != 0 && ack != id + 1u) {
        send_cancel(entry);
        return;
    }
    if (phase == kPhaseStartSent) {
        document_sender(entry).phase.store(kPhaseSending);
        document_sender(entry).packet_count = 0;
        store_u32(document_sender(entry).packets[0] + 12, kNoWindowPosition);
        settle_op(entry, kOpDocStart, kOpDocRunning);
    }
    // Ten packet buffers: a larger window is served with ten, and the terminal
    // asks on from there.
    const int count = std::min<int>(msg.u8(6), kDocPackets);
    const uint32_t position = msg.u32(12);
    const bool repeat =
        document_sender(entry).packet_count > 0 && document_sender(entry).packet_len[0] != 0 && window_position(entry) == position;
    if (!repeat && !read_window(entry, count, position)) return;
    send_window(entry, slot);
}

void document_abort(DeviceEntry &entry) {
    DocumentSender &doc = document_sender(entry);
    close_transfer_file(entry.dev_id, kRowDocument, doc.file, [&entry, &doc] {
        doc.phase.store(kPhaseIdle);
        // Late messages of the cancelled transfer no longer match.
        doc.transfer_id.fetch_add(3);
        send_cancel(entry);
    });
}

// op_event is set only when the transfer ends, so each pass waits the whole
// time-out; the terminal must move the transfer to a new nonzero window
// position within each of them.
void watch_transfer(DeviceEntry &entry, int32_t timeout) {
    entry.op_event.reset();
    const int32_t wait = timeout < 0 ? 0 : timeout;
    int32_t last = -10;
    while (entry.op_state.load() != kOpIdle) {
        entry.op_event.wait(wait);
        if (entry.op_state.load() == kOpIdle) break;
        const int32_t position = document_sender(entry).position.load();
        if (position == last || position == 0) {
            document_abort(entry);
            break;
        }
        last = position;
    }
}

}  // namespace

uint16_t build_document_start(uint8_t *out, int32_t file_type, const char *file_name, uint32_t size,
                              uint32_t transfer_id, const uint8_t *device_record) {
    MessageWriter w(out, kDocStartBytes);
    w.u8(0, type_byte(MessageType::kDocument));
    w.u8(3, 1);
    w.u32(4, transfer_id);
    w.u32(12, size);
    if (file_type == 1 || file_type == 2) {
        if (!file_name) return 0;
        const size_t n = bounded_length(file_name, kDocNameMax + 1);
        if (n > kDocNameMax) return 0;  // the start has room for 126 characters
        w.u8(8, file_type == 1 ? kDocKindNamed : kDocKindNamed4);
        w.text(20, std::string_view(file_name, n));
        return static_cast<uint16_t>(n + 24);
    }
    const bool photo = file_type == 3;
    const bool finger = file_type >= 10 && file_type <= 19;
    if (!photo && !finger) return 0;
    // The photo and template parameters come from the terminal's own record;
    // before its first link report there is nothing to send in their place.
    if (!device_record) return 0;
    const LinkRecord record(device_record);
    w.i32(20, decimal_value(file_name));
    if (photo) {
        w.u8(8, kDocKindPhoto);
        w.u8(24, record.photo_param());
    } else {
        w.u8(8, kDocKindFinger);
        w.u8(24, static_cast<uint8_t>(file_type - 10));
        w.u8(25, record.finger_param());
    }
    return 32;
}

namespace {

// A device that never had a document sent to it is answered as an idle
// sender with no window read would be, without creating the sender's state:
// a repeat of the last window (ack 1 for transfer id 0) has no packets to send.
void answer_without_sender(DeviceEntry &entry, SlotClaim &slot, uint8_t operation, uint32_t ack) {
    if (operation == kDocWindowRequest) {
        if (ack != 1u) send_cancel(entry);
        return;
    }
    slot.release();
    send_idle_reply(entry);
}

void answer_document_status(DeviceEntry &entry, DocumentSender &doc, SlotClaim &slot) {
    const int32_t phase = doc.phase.load();
    if (phase == kPhaseStartSent) {
        send_start(entry);
    } else if (phase == kPhaseSending) {
        // The terminal lost the transfer: start over from the first byte.
        doc.phase.store(kPhaseStartSent);
        if (FILE *f = doc.file.load()) std::fseek(f, 0, SEEK_SET);
        send_start(entry);
    } else {
        slot.release();
        send_idle_reply(entry);
    }
}

void answer_completion(DeviceEntry &entry, DocumentSender &doc, SlotClaim &slot, uint32_t ack, uint32_t id) {
    if (doc.phase.load() == kPhaseIdle) {
        slot.release();
        send_idle_reply(entry);
    } else if (ack != 0 && ack != id + 2u) {
        send_start(entry);
    } else {
        doc.phase.store(kPhaseIdle);
        close_doc_file(entry);
        if (!settle_op(entry, kOpDocStart, kOpIdle)) settle_op(entry, kOpDocRunning, kOpIdle);
        slot.release();
        send_idle_reply(entry);
    }
}

}  // namespace

void handle_status_and_document(DeviceEntry &entry, const MessageReader &msg) {
    apply_device_status(entry, msg);
    if (!msg.covers(kDocStatusBytes)) return;
    const uint8_t operation = msg.u8(5);
    // Status messages arrive from every terminal; reading them creates no
    // sender state.
    const DocumentSender *existing = entry.document_sender.peek();
    // The host had read the last packet and the terminal now reports plain
    // status: the transfer is done.
    if (operation == kDocStatus && (!existing || existing->phase.load() == kPhaseIdle))
        settle_op(entry, kOpDocRunning, kOpIdle);

    SlotClaim slot(kRowDocument, entry.dev_id);
    if (!slot) return;  // another type 1 message of this terminal is being handled
    const uint32_t ack = msg.u32(8);
    // Looked at again under the slot: a transfer may have begun meanwhile.
    DocumentSender *doc = entry.document_sender.peek();
    if (!doc) {
        answer_without_sender(entry, slot, operation, ack);
        return;
    }
    const uint32_t id = static_cast<uint32_t>(doc->transfer_id.load());
    switch (operation) {
        case kDocStatus:
            answer_document_status(entry, *doc, slot);
            return;
        case kDocWindowRequest:
            handle_window_request(entry, msg, slot, ack, id);
            return;
        case kDocComplete:
            answer_completion(entry, *doc, slot, ack, id);
            return;
        default:
            slot.release();
            send_idle_reply(entry);
            return;
    }
}

}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_docfile(int32_t dev_id, int32_t file_type,
                                                      const char *file_name, const char *doc_file_path,
                                                      int32_t timeout) {
    using namespace nuv;
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (!doc_file_path) return TESSEL_E_REFUSED;
    const int64_t size = platform::file_size(doc_file_path);
    if (size < 0) return TESSEL_E_REFUSED;
    uint8_t start[kDocStartBytes];
    // Sizes of 4 GiB and more are announced modulo 2^32; the id is set below.
    const uint16_t length = build_document_start(start, file_type, file_name, static_cast<uint32_t>(size), 0,
                                                 entry->device_record.load());
    if (length == 0) return TESSEL_E_REFUSED;
    FILE *f = std::fopen(doc_file_path, "rb");
    if (!f) return TESSEL_E_REFUSED;

    platform::LockGuard guard(entry->request_lock);
    close_doc_file(*entry);
    document_sender(*entry).file.store(f);
    document_sender(*entry).position.store(0);
    document_sender(*entry).size = static_cast<uint32_t>(size);
    // A transfer uses three ids: the start, its packets and window requests,
    // and the terminal's completion.
    const uint32_t id = static_cast<uint32_t>(runtime().doc_counter.fetch_add(3));
    document_sender(*entry).transfer_id.store(static_cast<int32_t>(id));
    store_u32(start + 4, id);
    std::memcpy(document_sender(*entry).start, start, length);
    document_sender(*entry).start_len = length;
    document_sender(*entry).phase.store(kPhaseStartSent);

    const int32_t state =
        exchange(*entry, start, length, RequestSpec{kOpDocStart, false, Resend::kWhileStillCode}, timeout);
    if (state == kOpDocRunning) {
        watch_transfer(*entry, timeout);
    } else if (state != kOpIdle) {
        // No window request after two starts, or op_state taken over by
        // another operation: either way the handler must let the file go.
        document_abort(*entry);
    }
    document_sender(*entry).position.store(0);
    return entry->op_state.load() == kOpIdle ? TESSEL_OK : TESSEL_E_TIMEOUT;
}

}  // extern "C"
