// Status fields a terminal reports in its type 1 messages. The document
// handler applies them first, before the document part of the message.
#pragma once

#include "core/bytes.h"
#include "core/device_entry.h"

namespace nuv {

// Applies the status fields the message holds (a short message applies only
// the fields it covers) and settles a pending status query.
void apply_device_status(DeviceEntry &entry, const MessageReader &msg);

}  // namespace nuv
