#include "core/dispatch.h"

#include "core/link_record.h"
#include "core/op_state.h"

namespace nuv {

bool settle_op(DeviceEntry &entry, int32_t expected, int32_t next) {
    int32_t want = expected;
    if (!entry.op_state.compare_exchange_strong(want, next)) return false;
    entry.op_event.set();
    return true;
}

bool sequence_fresh(int32_t &mark, int32_t sequence) {
    platform::LockGuard guard(runtime().seq_lock);
    if (sequence <= mark) return false;
    mark = sequence;
    return true;
}

int claim_slot(BusyRow row, uint32_t dev_id) {
    if (dev_id == 0) return 0;
    Runtime &rt = runtime();
    int len = rt.slot_row_len.load();
    auto &slots = rt.busy_rows[row];
    platform::LockGuard guard(rt.busy_row_locks[row]);
    int free_slot = -1;
    for (int i = 0; i < len; ++i) {
        uint32_t v = slots[i].load();
        if (v == dev_id) return 0;
        if (v == 0 && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return 0;
    slots[free_slot].exchange(dev_id);
    return free_slot + 1;
}

bool slot_held(BusyRow row, uint32_t dev_id) {
    if (dev_id == 0) return false;
    Runtime &rt = runtime();
    const int len = rt.slot_row_len.load();
    for (int i = 0; i < len; ++i)
        if (rt.busy_rows[row][i].load() == dev_id) return true;
    return false;
}

void release_slot(BusyRow row, int slot) {
    if (slot <= 0) return;
    runtime().busy_rows[row][slot - 1].exchange(0);
}

int32_t VANTO_CALL link_callback(uint32_t dev_id, uintptr_t, uint8_t *record) {
    Runtime &rt = runtime();
    DeviceEntry *entry = rt.table.find_or_create(dev_id);
    entry->device_record.store(record);
    entry->device_type.store(record ? LinkRecord(record).device_type() : 0);
    entry->last_seen.store(platform::tick_ms());
    {
        platform::LockGuard guard(rt.seq_lock);
        entry->control_seq = entry->status_seq = entry->pull_seq = entry->cmd_ret_seq = entry->record_seq = 0;
        entry->stream_seq = entry->stream_seq_high = 0;
    }
    entry->came_online.store(1);
    rt.online_event.set();
    settle_op(*entry, kOpLinking, kOpIdle);
    return 0;
}

int32_t VANTO_CALL receive_callback(uint32_t dev_id, uintptr_t, const uint8_t *message, uint32_t length,
                                    int32_t sequence) {
    if (length > kMaxInboundLength || !message) return 0;
    Runtime &rt = runtime();
    while (rt.dispatch_pause.load() != 0) platform::sleep_ms(10);
    DeviceEntry *entry = rt.table.find(dev_id);
    if (!entry) return 0;
    entry->last_seen.store(platform::tick_ms());
    MessageReader msg(message, length);
    if (!msg.covers(1)) return 0;
    const uint8_t type = msg.u8(0);
    int32_t *mark = nullptr;
    switch (type) {
        case 2: case 10: case 15: case 16: mark = &entry->control_seq; break;
        case 1: mark = &entry->status_seq; break;
        case 4: case 14: mark = &entry->pull_seq; break;
        case 6: mark = &entry->cmd_ret_seq; break;
        case 12: mark = &entry->record_seq; break;
        case 13: break;
        default: return 0;  // outside the table, or ignored (3, 5, 7, 8, 9, 11)
    }
    if (mark && !sequence_fresh(*mark, sequence)) return 0;
    switch (type) {
        case 1: handle_status_and_document(*entry, msg); break;
        case 2: handle_remaining_counts(*entry, msg); break;
        case 4: handle_firmware_pull(*entry, msg); break;
        case 6: handle_command_return(*entry, msg); break;
        case 10: handle_lock_answer(*entry, msg); break;
        case 12: handle_record(*entry, msg); break;
        case 13: handle_stream(*entry, msg, sequence); break;
        case 14: handle_upload_pull(*entry, msg); break;
        case 15: handle_clock_answer(*entry, msg); break;
        case 16: handle_command_answer(*entry, msg); break;
        default: break;
    }
    return 0;
}

}  // namespace nuv
