// The request exchange every host operation that wants an answer follows:
// mark the entry with the operation's code, send, wait half the time-out,
// resend the same message once if the answer has not come, wait the other
// half. Only op_state decides the outcome; whether a wait ended by the event
// or by the time limit is never looked at.
#pragma once

#include <cstdint>

#include "core/device_entry.h"
#include "core/op_state.h"

namespace nuv {

enum class Resend {
    kWhileNotIdle,    // resend when op_state is not 0
    kWhileStillCode,  // resend when op_state still holds the code (document start)
};

struct RequestSpec {
    int32_t code;   // OpState to set
    bool numbered;  // request_seq + 1 written at bytes 4-7 (the message must hold 8 bytes)
    Resend resend = Resend::kWhileNotIdle;
};

// Half of a caller's time-out, truncated toward zero. A negative time-out
// waits 0 ms (no wait): a negative event wait would last forever, and a
// caller's mistake must not hang a thread.
inline int32_t half_timeout(int32_t timeout) {
    return timeout < 0 ? 0 : timeout / 2;
}

// Numbers the message when asked, sets op_state to the code, resets op_event,
// sends, waits half, resends unchanged (same number) once when the resend test
// holds, waits half again. The caller holds entry.request_lock for the whole
// request (it may keep it for a continuation) and maps the returned op_state
// to its result; handlers on link server threads never take that lock.
int32_t exchange(DeviceEntry &entry, uint8_t *message, uint16_t length, const RequestSpec &spec,
                 int32_t timeout);

// The usual mapping of a final op_state: 0 answered, -2 no answer.
inline int32_t answered_or_timeout(int32_t final_state) {
    return final_state == kOpIdle ? 0 : -2;
}

// Looks the entry up for an export: null for dev_id 0 or an unknown device.
DeviceEntry *find_entry(int32_t dev_id);

}  // namespace nuv
