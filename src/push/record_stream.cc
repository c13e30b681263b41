#include "push/record_stream.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "NUV_link_api.h"
#include "core/bytes.h"
#include "core/dispatch.h"
#include "core/link_server.h"
#include "core/request.h"
#include "core/runtime.h"
#include "core/text.h"
#include "messages/catalogue.h"

#include "core/online.h"
#include "push/push_state.h"
#include "push/record_inbox.h"

namespace nuv {
namespace {

constexpr uint8_t kRecordType = type_byte(MessageType::kRecord);
constexpr uint8_t kFirstBadKind = 7;
constexpr size_t kTextOffset = 8;
constexpr size_t kTextScan = 1024;  // characters counted before the cut
constexpr size_t kTextKept = 1020;  // fits the host's 1021-byte line buffer with its NUL
constexpr size_t kHeldLineBytes = 1100;
constexpr size_t kAckLength = 13;
// A rest this short after a line feed is a line end's leftover (a CR LF's
// tail, padding), not a line, and is dropped.
constexpr size_t kDroppedRest = 4;

bool acknowledge_on_request() { return record_delivery(runtime()).mode.load() != 0; }

// Which records a terminal of each device type hands to the host; every other
// kind is acknowledged at once so that the terminal does not stall on it.
bool deliverable(int32_t device_type, uint8_t kind, uint8_t sub) {
    if (device_type == 2) return kind == 0 && (sub == 1 || sub == 2);
    if (device_type == 1) return kind == 1;
    return false;
}

struct AckNote {
    bool due = false;
    uint8_t kind = 0;
    uint32_t number = 0;
};

// The inbox's reader_busy as a scope: one Tessel_get_record per device entry.
class ReaderClaim {
public:
    explicit ReaderClaim(DeviceEntry &entry) : entry_(entry), owned_(record_inbox(entry).reader_busy.exchange(1) == 0) {}
    ~ReaderClaim() {
        if (owned_) record_inbox(entry_).reader_busy.store(0);
    }
    ReaderClaim(const ReaderClaim &) = delete;
    ReaderClaim &operator=(const ReaderClaim &) = delete;
    explicit operator bool() const { return owned_; }

private:
    DeviceEntry &entry_;
    bool owned_;
};

void hold_line(RecordInbox &inbox, const char *line, size_t length, int32_t type) NUV_REQUIRES(inbox.lock) {
    if (!inbox.held_line) inbox.held_line = new char[kHeldLineBytes];
    std::memcpy(inbox.held_line, line, length);
    inbox.held_line[length] = '\0';
    inbox.held_type = type;
    inbox.line_held = true;
}

// pending and the entry's place in the ready queue change together, under
// the inbox lock, so the queue holds exactly the entries with a pending record.
void set_pending(DeviceEntry &entry, RecordInbox &inbox, bool on) NUV_REQUIRES(inbox.lock) {
    if ((inbox.pending.exchange(on ? 1 : 0) == 1) == on) return;
    ReadyQueue &ready = record_delivery(runtime()).ready;
    if (on) {
        ready.add(entry);
    } else {
        ready.remove(entry);
    }
}

void drop_held_line(RecordInbox &inbox) NUV_REQUIRES(inbox.lock) {
    if (inbox.held_line) inbox.held_line[0] = '\0';
    inbox.line_held = false;
}

// Hands out the next line of the pending record, under the inbox lock. Returns
// true when the call ends with that line (more lines follow, or the line is
// held for confirmation); false when it was the record's last line, which
// leaves the acknowledgement in ack and the record no longer pending.
bool take_line(DeviceEntry &entry, RecordInbox &inbox, bool on_request, int32_t &ret_type, char *ret_char,
               AckNote &ack) NUV_REQUIRES(inbox.lock) {
    char *text = inbox.text;
    inbox.more = 0;
    size_t length = bounded_length(text, kTextScan);
    if (length > kTextKept) length = kTextKept;
    text[length] = '\0';
    ret_type = inbox.sub;

    char *feed = static_cast<char *>(std::memchr(text, '\n', length));
    const size_t line_length = feed ? static_cast<size_t>(feed - text) : length;
    if (feed) *feed = '\0';
    std::memcpy(ret_char, text, line_length + 1);

    const size_t rest_length = feed ? length - line_length - 1 : 0;
    if (rest_length > kDroppedRest) {
        inbox.more = 1;
        std::memmove(text, feed + 1, rest_length + 1);
    }

    // A line ended by a line feed is a line even when it has no characters.
    if (on_request && (feed || line_length > 0)) {
        hold_line(inbox, ret_char, line_length, ret_type);
        return true;
    }
    if (inbox.more) return true;
    ack = {true, inbox.kind, inbox.number};
    set_pending(entry, inbox, false);
    return false;
}

// Waits up to timeout ms (negative: without limit) for the record the reader
// registered for; true when the handler gave it a line (and sent what that
// made due). Unregisters the waiter either way.
bool waiter_given(RecordInbox &inbox, RecordWaiter &waiter, int32_t timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    const int32_t spin = runtime().spin.spin_us();
    for (int32_t wait_ms = timeout;;) {
        if (waiter.state.load() == RecordWaiter::kWaiting) inbox.event.wait(wait_ms, spin);
        platform::LockGuard guard(inbox.lock);
        if (waiter.state.load() != RecordWaiter::kWaiting) break;  // the handler unregistered it
        if (timeout >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                inbox.waiter = nullptr;
                return false;
            }
            wait_ms = static_cast<int32_t>(left);
        }
        // Woken by the set that ends an earlier call's hand-over, which may
        // come after that call returned: nothing is given to this one yet, so
        // wait on for the rest of the time.
        inbox.event.reset();
    }
    // Given: the handler is sending the line's acknowledgement, a matter of
    // microseconds; it must not find the waiter gone.
    while (waiter.state.load() != RecordWaiter::kDone) std::this_thread::yield();
    return true;
}

bool eligible(const DeviceEntry &entry) {
    const RecordInbox *inbox = entry.record_inbox.peek();
    return entry.dev_id != 0 && inbox && inbox->pending.load() == 1 && is_online(entry);
}

}  // namespace

void send_record_ack(const DeviceEntry &entry, uint8_t kind, uint32_t number) {
    uint8_t buffer[kAckLength];
    MessageWriter ack(buffer, sizeof buffer);
    ack.u8(0, kRecordType);
    ack.u8(2, kind);
    ack.u32(4, number);
    link_send(entry.dev_id, buffer, kAckLength);
}

// Runs on a link server thread; the dispatcher has already passed the message
// through the record_seq filter. Never waits for the host.
void handle_record(DeviceEntry &entry, const MessageReader &msg) {
    if (!msg.covers(kTextOffset)) return;
    const uint8_t kind = msg.u8(2);
    if (kind >= kFirstBadKind) return;
    const uint8_t sub = msg.u8(3);
    const uint32_t number = msg.u32(4);
    std::string_view text = msg.text(kTextOffset, kTextScan);
    if (text.size() > kTextKept) text = text.substr(0, kTextKept);

    SlotClaim slot(kRowRecord, entry.dev_id);
    if (!slot) return;  // another record of this device is being handled; the terminal repeats
    const bool to_host = deliverable(entry.device_type.load(), kind, sub);

    bool announce = false;
    bool ack_due = false;
    RecordWaiter *given = nullptr;
    AckNote given_ack;
    RecordInbox &inbox = record_inbox(entry);
    {
        platform::LockGuard guard(inbox.lock);
        if (!to_host) {
            ack_due = true;
        } else if (number != inbox.number) {
            // A new number replaces whatever is held, acknowledged or not. The
            // old record's unread rest and held line go with it, so the next
            // line taken and the next confirmation belong to the new record.
            inbox.kind = kind;
            inbox.sub = sub;
            if (!text.empty()) std::memcpy(inbox.text, text.data(), text.size());
            inbox.text[text.size()] = '\0';
            inbox.number = number;
            inbox.more = 0;
            drop_held_line(inbox);
            set_pending(entry, inbox, true);
            if (RecordWaiter *w = std::exchange(inbox.waiter, nullptr)) {
                // The reader would take this line as soon as it woke; taking it
                // for the reader here is the same step, made earlier.
                take_line(entry, inbox, w->on_request, *w->ret_type, w->ret_char, given_ack);
                w->state.store(RecordWaiter::kGiven);
                given = w;
            } else {
                inbox.event.set();
            }
            announce = inbox.pending.load() == 1;
        } else {
            // A repeat: answered again once acknowledged (our answer was lost),
            // ignored while the host still has it.
            ack_due = inbox.pending.load() == 0;
        }
    }
    if (announce) runtime().record_event_any.set();
    slot.release();
    if (ack_due) send_record_ack(entry, kind, number);
    if (given) {
        // Out before the reader returns, as when the reader sends it.
        if (given_ack.due) send_record_ack(entry, given_ack.kind, given_ack.number);
        given->state.store(RecordWaiter::kDone);
        inbox.event.set();  // after the waiter is done with: it may be gone from here on
    }
}

int32_t get_record(int32_t dev_id, int32_t *ret_type, char *ret_char, int32_t timeout) {
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (!ret_type || !ret_char) return TESSEL_E_REFUSED;
    ReaderClaim reader(*entry);
    if (!reader) return TESSEL_E_REFUSED;
    RecordInbox &inbox = record_inbox(*entry);
    if (timeout == 0 && inbox.pending.load() == 0) return TESSEL_E_TIMEOUT;

    for (bool waited = false;; waited = true) {
        const bool on_request = acknowledge_on_request();
        AckNote ack;
        RecordWaiter waiter(on_request, ret_type, ret_char);
        {
            platform::LockGuard guard(inbox.lock);
            if (on_request && inbox.line_held) {
                // Handed out again until Tessel_record_ack confirms it.
                std::memcpy(ret_char, inbox.held_line, std::strlen(inbox.held_line) + 1);
                *ret_type = inbox.held_type;
                return TESSEL_OK;
            }
            if (inbox.pending.load() == 1) {
                if (take_line(*entry, inbox, on_request, *ret_type, ret_char, ack)) return TESSEL_OK;
            } else {
                // Reset under the inbox lock, where the handler sets it, so a record
                // stored from here on wakes the wait below.
                inbox.event.reset();
                if (!waited) inbox.waiter = &waiter;
            }
        }
        if (ack.due) {
            send_record_ack(*entry, ack.kind, ack.number);
            return TESSEL_OK;
        }
        if (waited) return TESSEL_E_TIMEOUT;
        if (waiter_given(inbox, waiter, timeout)) return TESSEL_OK;
    }
}

int32_t select_record(int32_t *dev_id, int32_t timeout) {
    if (!dev_id) return TESSEL_E_REFUSED;
    *dev_id = 0;
    Runtime &rt = runtime();
    RecordDelivery &delivery = record_delivery(rt);
    platform::LockGuard guard(delivery.select_lock);
    DeviceEntry *found = select_ready(rt.table, delivery.ready, delivery.cursor, rt.record_event_any, timeout,
                                     rt.spin.spin_us(), eligible);
    if (!found) return TESSEL_E_TIMEOUT;
    *dev_id = static_cast<int32_t>(found->dev_id);
    return TESSEL_OK;
}

int32_t set_record_mode(int32_t mode) {
    record_delivery(runtime()).mode.store(mode);
    return TESSEL_OK;
}

int32_t record_ack(int32_t dev_id) {
    if (!acknowledge_on_request()) return TESSEL_E_NO_DEVICE;
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    RecordInbox &inbox = record_inbox(*entry);
    AckNote ack;
    {
        platform::LockGuard guard(inbox.lock);
        const bool was_held = inbox.line_held;
        drop_held_line(inbox);
        if (inbox.more) return TESSEL_OK;  // the next Tessel_get_record hands out the next line
        // A pending record none of whose lines the host has taken (it replaced the
        // one whose line was held) is not confirmed by this call.
        if (inbox.pending.load() == 1 && !was_held) return TESSEL_OK;
        // With nothing pending this repeats the acknowledgement of the last record.
        set_pending(*entry, inbox, false);
        ack = {true, inbox.kind, inbox.number};
    }
    // Sent after the lock, as Tessel_get_record does, so the link server's
    // thread storing a record never waits on a send; still sent before this
    // call returns, the order the host relies on.
    send_record_ack(*entry, ack.kind, ack.number);
    return TESSEL_OK;
}

}  // namespace nuv

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_record(int32_t dev_id, int32_t *ret_type, char *ret_char,
                                                    int32_t timeout) {
    return nuv::get_record(dev_id, ret_type, ret_char, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_record(int32_t *dev_id, int32_t timeout) {
    return nuv::select_record(dev_id, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_record_mode(int32_t mode) { return nuv::set_record_mode(mode); }
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_record_ack(int32_t dev_id) { return nuv::record_ack(dev_id); }
}
