// Answers that only settle a pending request or store a few fields.
#include <atomic>
#include <cstring>

#include "core/dispatch.h"
#include "core/link_record.h"
#include "core/op_state.h"

namespace nuv {

void handle_remaining_counts(DeviceEntry &entry, const MessageReader &msg) {
    if (!msg.covers(12)) return;
    entry.remain_record.exchange(msg.i32(4));
    entry.remain_file.exchange(msg.i32(8));
}

// The number and text are written before settle_op moves op_state, so the host thread that wakes
// on the settled request reads a complete reply.
void handle_command_return(DeviceEntry &entry, const MessageReader &msg) {
    if (!msg.covers(12)) return;
    // A late answer, to an earlier request or to one already given up, is dropped here before it
    // can overwrite the reply fields.
    if (msg.i32(4) != entry.request_seq.load() || entry.op_state.load() != kOpCommandReturn) return;
    entry.cmd_ret_int.store(msg.i32(8));
    entry.cmd_ret_text[0] = '\0';
    std::string_view text = msg.text(12, 1024);
    // A text of 1021 bytes or more is dropped whole: the reply stays empty, but the number is
    // delivered and the request still settles.
    if (text.size() <= 1020) {
        std::memcpy(entry.cmd_ret_text, text.data(), text.size());
        entry.cmd_ret_text[text.size()] = '\0';
    }
    settle_op(entry, kOpCommandReturn, kOpIdle);
}

void handle_lock_answer(DeviceEntry &entry, const MessageReader &msg) {
    if (!msg.covers(3)) return;
    if (uint8_t *record = entry.device_record.load()) {
        // The record is the link server's; the library owns only this byte of it.
        std::atomic_ref<uint8_t>(record[LinkRecord::kLockStateOffset]).store(msg.u8(2), std::memory_order_relaxed);
    }
    // Matched by the operation alone, with no request number compared, and settled even when there
    // is no record to update.
    settle_op(entry, kOpLock, kOpIdle);
}

void handle_clock_answer(DeviceEntry &entry, const MessageReader &) { settle_op(entry, kOpClock, kOpIdle); }

void handle_command_answer(DeviceEntry &entry, const MessageReader &msg) {
    if (!msg.covers(8)) return;
    if (msg.i32(4) != entry.request_seq.load()) return;
    // Any byte other than 1 becomes kOpRefused, which send_command reports as TESSEL_E_REFUSED.
    settle_op(entry, kOpCommand, msg.u8(3) == 1 ? kOpIdle : kOpRefused);
}

}  // namespace nuv
