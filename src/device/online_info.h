// DeviceInfo for the status exports: filled from the terminal's
// LinkDeviceRecord in the same way as a search result, and its 13-field text
// line. Private to the status exports; discovery builds the same record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NUV_link_api.h"

namespace nuv {

// Fills every field of info from the 128-byte record; dev_time and the
// reserved bytes become 0.
void online_fill_info(DeviceInfo &info, uint8_t *record);

// Writes the device-info line of info into out (cap bytes, NUL included, at
// least TESSEL_INFO_TEXT_SIZE for a line that is never cut), with dev_time as
// field 11.
void online_info_line(const DeviceInfo &info, char *out, size_t cap);

}  // namespace nuv
