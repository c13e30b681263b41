// Inbound side: the two callbacks handed to the link server, the sequence
// marks that drop repeats, the busy-slot rows and the dispatch pause.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "NUV_link_server.h"
#include "core/bytes.h"
#include "core/device_entry.h"
#include "core/runtime.h"
#include "messages/catalogue.h"

namespace nuv {

constexpr uint32_t kMaxInboundLength = 1400;

int32_t VANTO_CALL link_callback(uint32_t dev_id, uintptr_t unused, uint8_t *record);
int32_t VANTO_CALL receive_callback(uint32_t dev_id, uintptr_t unused, const uint8_t *message, uint32_t length,
                                    int32_t sequence);

// True (and the channel's mark raised) when sequence is above the entry's mark
// of the channel as signed numbers; always true for a channel without a mark
// (the stream keeps its own in its handler).
bool sequence_fresh(DeviceEntry &entry, SeqChannel channel, int32_t sequence);

// At most one handler of a kind per device: a slot of the row holds its
// dev_id. claim returns the slot index + 1, or 0 when the device already holds
// a slot or the row is full (the message is then dropped unanswered).
int claim_slot(BusyRow row, uint32_t dev_id);
void release_slot(BusyRow row, int slot);

class SlotClaim {
public:
    SlotClaim(BusyRow row, uint32_t dev_id) : row_(row), slot_(claim_slot(row, dev_id)) {}
    ~SlotClaim() { release(); }
    SlotClaim(const SlotClaim &) = delete;
    SlotClaim &operator=(const SlotClaim &) = delete;
    explicit operator bool() const { return slot_ != 0; }
    // Released before an answer goes out, so the terminal's next message finds it free.
    void release() {
        release_slot(row_, slot_);
        slot_ = 0;
    }

private:
    BusyRow row_;
    int slot_;
};

// True while a handler works for dev_id in the row (it holds a slot there).
bool slot_held(BusyRow row, uint32_t dev_id);

// Holds inbound dispatch for its life: every device's callbacks wait in
// receive_callback while any pause is held. Counted, so that one abort that
// ends cannot resume dispatch while another still closes its file.
class DispatchPause {
public:
    DispatchPause() { runtime().dispatch_pause.fetch_add(1); }
    ~DispatchPause() { runtime().dispatch_pause.fetch_sub(1); }
    DispatchPause(const DispatchPause &) = delete;
    DispatchPause &operator=(const DispatchPause &) = delete;
};

// Running handlers get this long to finish once a pause is held.
constexpr uint32_t kPauseGraceMs = 200;

// Gives up on a transfer whose file the handlers of a busy row read: dispatch
// pauses, running handlers get the grace period, the file is unpublished
// (handlers load it only after claiming their slot, so one that starts from
// here on finds none), and it is closed only once no handler of dev_id still
// holds a slot in row, so none ever reads a closed file. after_close runs
// before dispatch resumes.
template <typename Fn>
void close_transfer_file(uint32_t dev_id, BusyRow row, std::atomic<FILE *> &file, Fn &&after_close) {
    DispatchPause pause;
    platform::sleep_ms(kPauseGraceMs);
    FILE *detached = file.exchange(nullptr);
    while (slot_held(row, dev_id)) platform::sleep_ms(1);
    if (detached) std::fclose(detached);
    after_close();
}

// The same for a sink of the upload stream, whose handler runs under the
// device's stream lock rather than in a busy slot: close_files takes that lock.
template <typename Fn>
void with_dispatch_paused(Fn &&close_files) {
    DispatchPause pause;
    platform::sleep_ms(kPauseGraceMs);
    close_files();
}

// Handlers of the feature folders, called with the message already checked
// for its sequence mark (types 1, 4, 12, 14) or with its number (type 13).
void handle_status_and_document(DeviceEntry &entry, const MessageReader &msg);  // type 1, docs/
void handle_firmware_pull(DeviceEntry &entry, const MessageReader &msg);        // type 4, files/
void handle_record(DeviceEntry &entry, const MessageReader &msg);               // type 12, push/
void handle_stream(DeviceEntry &entry, const MessageReader &msg, int32_t sequence);  // type 13, push/
void handle_upload_pull(DeviceEntry &entry, const MessageReader &msg);          // type 14, files/

// Small handlers of the spine (types 2, 6, 10, 15, 16).
void handle_remaining_counts(DeviceEntry &entry, const MessageReader &msg);
void handle_command_return(DeviceEntry &entry, const MessageReader &msg);
void handle_lock_answer(DeviceEntry &entry, const MessageReader &msg);
void handle_clock_answer(DeviceEntry &entry, const MessageReader &msg);
void handle_command_answer(DeviceEntry &entry, const MessageReader &msg);

// Moves op_state from expected to next and wakes the waiting request; any
// other state is left alone. Returns whether it moved.
bool settle_op(DeviceEntry &entry, int32_t expected, int32_t next);

}  // namespace nuv
