// Records pushed by terminals (type 12): each device entry holds at most one,
// the host takes it line by line, and the terminal gets its acknowledgement
// once the host has it, either after the last line (automatic mode) or when
// the host confirms the last line (acknowledge-on-request mode).
#pragma once

#include <cstdint>

#include "core/device_entry.h"

namespace nuv {

// The 13-byte acknowledgement of one record. Its send result is not read: a
// lost acknowledgement is made good when the terminal repeats the record.
void send_record_ack(const DeviceEntry &entry, uint8_t kind, uint32_t number);

// The exports' logic (the C functions only forward).
int32_t get_record(int32_t dev_id, int32_t *ret_type, char *ret_char, int32_t timeout);
int32_t select_record(int32_t *dev_id, int32_t timeout);
int32_t set_record_mode(int32_t mode);
int32_t record_ack(int32_t dev_id);

}  // namespace nuv
