// The request exchange every host operation that wants an answer follows:
// mark the entry with the operation's code, send, wait half the time-out,
// resend once if the answer has not come, wait the other half. Only op_state
// decides the outcome.
#pragma once

#include <cstdint>

#include "core/device_entry.h"
#include "core/op_state.h"

namespace nuv {

enum class Resend {
    kWhileNotIdle,      // resend when op_state is not 0
    kWhileStillCode,    // resend when op_state still holds the code (document start)
};

struct RequestSpec {
    int32_t code;                  // OpState to set
    bool numbered;                 // request_seq + 1 written at bytes 4-7
    Resend resend = Resend::kWhileNotIdle;
};

// Half of a caller's time-out; a negative time-out waits 0 ms, so a caller's
// mistake cannot hang a thread.
inline int32_t half_timeout(int32_t timeout) { return timeout < 0 ? 0 : timeout / 2; }

// Runs steps send..second wait; the caller holds entry.request_lock (it may
// keep it for a continuation) and maps the returned final op_state.
int32_t exchange(DeviceEntry &entry, uint8_t *message, uint16_t length, const RequestSpec &spec, int32_t timeout);

// Looks the entry up for an export: null for dev_id 0 or an unknown device.
DeviceEntry *find_entry(int32_t dev_id);

}  // namespace nuv
