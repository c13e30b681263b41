#include "core/request.h"

#include "core/bytes.h"
#include "core/link_server.h"
#include "core/runtime.h"

namespace nuv {

DeviceEntry *find_entry(int32_t dev_id) {
    return runtime().table.find(static_cast<uint32_t>(dev_id));
}

int32_t exchange(DeviceEntry &entry, uint8_t *message, uint16_t length, const RequestSpec &how,
                 int32_t timeout) {
    if (how.numbered && message && length >= 8) {
        // Under request_lock, so the number the answer must echo is the one
        // in request_seq for as long as we wait; it wraps as a 32-bit number.
        const int32_t number =
            static_cast<int32_t>(static_cast<uint32_t>(entry.request_seq.fetch_add(1)) + 1u);
        store_u32(message + 4, static_cast<uint32_t>(number));
    }
    entry.op_state.store(how.code);
    entry.op_event.reset();
    const int32_t half = half_timeout(timeout);
    const int32_t spin = runtime().spin.spin_us();
    link_send(entry.dev_id, message, length);
    entry.op_event.wait(half, spin);
    const int32_t now = entry.op_state.load();
    const bool resend = how.resend == Resend::kWhileStillCode ? now == how.code : now != kOpIdle;
    if (resend) {
        // The event stays as it is: if a handler moved op_state to a running
        // code meanwhile, the event is set and the second wait ends at once.
        link_send(entry.dev_id, message, length);
        entry.op_event.wait(half, spin);
    }
    return entry.op_state.load();
}

}  // namespace nuv
