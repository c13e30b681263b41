/*
 * Turns the link server's two callbacks into changes of a device entry and calls to feature
 * handlers. A link report creates the entry if needed, clears its sequence marks and ends a
 * pending link wait. A message needs an existing entry; its first byte picks a handler from a
 * table built at compile time, and its channel's sequence mark must let it through before the
 * handler runs. Beside these stand the helpers for moving an operation's state and for claiming
 * slots in the busy rows.
 */
#include "core/dispatch.h"

#include <array>

#include "core/link_record.h"
#include "core/op_state.h"

namespace nuv {

// Of several threads racing to settle the same state, one wins the exchange and sets the event;
// the others get false and change nothing. The state is stored before the event, so a woken waiter
// reads the new value.
bool settle_op(DeviceEntry &entry, int32_t expected, int32_t next) {
    int32_t want = expected;
    if (!entry.op_state.compare_exchange_strong(want, next)) return false;
    entry.op_event.set();
    return true;
}

namespace {

// The mark a channel's messages are filtered on; null for the stream (its
// handler keeps its own) and for types not handled.
int32_t *sequence_mark(DeviceEntry &entry, SeqChannel channel) NUV_REQUIRES(entry.seq_lock) {
    switch (channel) {
        case SeqChannel::kControl: return &entry.control_seq;
        case SeqChannel::kStatus: return &entry.status_seq;
        case SeqChannel::kPull: return &entry.pull_seq;
        case SeqChannel::kCommandReturn: return &entry.cmd_ret_seq;
        case SeqChannel::kRecord: return &entry.record_seq;
        case SeqChannel::kStream:
        case SeqChannel::kNone: break;
    }
    return nullptr;
}

}  // namespace

// Comparing and raising under one lock keeps two threads with the same number from both passing.
// With the mark at 7, sequence 7 is refused and 9 passes, after which a late 8 is refused too.
// Marks start at 0, so a filtered channel accepts only positive numbers at first.
bool sequence_fresh(DeviceEntry &entry, SeqChannel channel, int32_t sequence) {
    platform::LockGuard guard(entry.seq_lock);
    int32_t *mark = sequence_mark(entry, channel);
    if (!mark) return true;
    if (sequence <= *mark) return false;
    *mark = sequence;
    return true;
}

// Returns the slot's index plus one, leaving 0 to mean refused: dev_id is 0, already in the row,
// or the row is full.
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
        // The scan continues past the first free slot because dev_id may sit further on: in a row
        // holding 0, 9, a claim for 9 must return 0, while one for 7 returns 1.
        if (v == 0 && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return 0;
    slots[free_slot].exchange(dev_id);
    return free_slot + 1;
}

// Reads without the row's lock, so the answer is a snapshot that a concurrent claim or release can
// outdate.
bool slot_held(BusyRow row, uint32_t dev_id) {
    if (dev_id == 0) return false;
    Runtime &rt = runtime();
    const int len = rt.slot_row_len.load();
    for (int i = 0; i < len; ++i)
        if (rt.busy_rows[row][i].load() == dev_id) return true;
    return false;
}

// Takes the number claim_slot returned; 0 is ignored, so a refused claim may be passed in as well.
// The holder is not compared, so callers must pass only a slot they claimed themselves.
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
        platform::LockGuard guard(entry->seq_lock);
        // Without this reset, a mark left at 500 would refuse a terminal that numbers its messages
        // from 1 again after relinking.
        entry->control_seq = entry->status_seq = entry->pull_seq = entry->cmd_ret_seq = entry->record_seq = 0;
        entry->stream_seq = entry->stream_seq_high = 0;
    }
    entry->came_online.store(1);
    rt.came_online_ready.add(*entry);
    rt.online_event.set();
    // Comes last, so a thread woken from its link wait finds the record, type and marks already
    // updated. An operation in any state other than kOpLinking is left alone.
    settle_op(*entry, kOpLinking, kOpIdle);
    return 0;
}

namespace {

// Handlers take the sequence number too, which only the stream handler reads
// (it keeps its own marks).
using Handler = void (*)(DeviceEntry &, const MessageReader &, int32_t sequence);

// Fn is a template argument, so each instance is a plain function that fits the Handler pointer
// type without carrying state.
template <void (*Fn)(DeviceEntry &, const MessageReader &)>
void without_sequence(DeviceEntry &entry, const MessageReader &msg, int32_t) {
    Fn(entry, msg);
}

struct Route {
    MessageType type;
    Handler handler;
};

constexpr Route kRoutes[] = {
    {MessageType::kStatus, without_sequence<handle_status_and_document>},
    {MessageType::kDocument, without_sequence<handle_remaining_counts>},
    {MessageType::kFirmware, without_sequence<handle_firmware_pull>},
    {MessageType::kCommandReturnAnswer, without_sequence<handle_command_return>},
    {MessageType::kLock, without_sequence<handle_lock_answer>},
    {MessageType::kRecord, without_sequence<handle_record>},
    {MessageType::kStream, handle_stream},
    {MessageType::kUpload, without_sequence<handle_upload_pull>},
    {MessageType::kClock, without_sequence<handle_clock_answer>},
    {MessageType::kCommand, without_sequence<handle_command_answer>},
};

// Every type the catalogue gives a filtering channel is routed once, and no other.
constexpr bool routes_match_catalogue() {
    std::array<int, kMessageTypes + 1> routed{};
    for (const Route &r : kRoutes) ++routed[type_byte(r.type)];
    for (const MessageInfo &info : kMessageCatalogue)
        if (routed[type_byte(info.type)] != (info.channel != SeqChannel::kNone ? 1 : 0)) return false;
    return true;
}
// A missing route counts 0 and a doubled one 2, so either stops the build, as does a route for a
// type whose channel is kNone.
static_assert(routes_match_catalogue());

// Indexed by type byte; null = ignored inbound.
constexpr std::array<Handler, kMessageTypes + 1> kHandlers = [] {
    std::array<Handler, kMessageTypes + 1> table{};
    for (const Route &r : kRoutes) table[type_byte(r.type)] = r.handler;
    return table;
}();

}  // namespace

int32_t VANTO_CALL receive_callback(uint32_t dev_id, uintptr_t, const uint8_t *message, uint32_t length,
                                    int32_t sequence) {
    if (length > kMaxInboundLength || !message) return 0;
    Runtime &rt = runtime();
    rt.spin.note_traffic();
    while (rt.dispatch_pause.load() != 0) platform::sleep_ms(10);
    // Uses find, not find_or_create: messages do not create entries, so one from an unknown device
    // or from dev_id 0 is dropped.
    DeviceEntry *entry = rt.table.find(dev_id);
    if (!entry) return 0;
    entry->last_seen.store(platform::tick_ms());
    MessageReader msg(message, length);
    if (!msg.covers(1)) return 0;
    const MessageInfo *info = message_info(msg.u8(0));
    if (!info) return 0;
    const Handler handler = kHandlers[type_byte(info->type)];
    if (!handler) return 0;  // ignored inbound (3, 5, 7, 8, 9, 11)
    // Checked after the handler lookup, so ignored types raise no mark, and before the handler
    // runs, so a repeated number on a filtered channel does not reach it twice.
    if (!sequence_fresh(*entry, info->channel, sequence)) return 0;
    handler(*entry, msg, sequence);
    return 0;
}

}  // namespace nuv
