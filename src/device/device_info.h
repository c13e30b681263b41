// DeviceInfo, the 144-byte record the host receives for one terminal, and its
// 13-field text line. Search results and status answers are made the same
// way, so both go through these two functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NUV_link_api.h"

namespace nuv {

// Fills every byte of info from a 128-byte LinkDeviceRecord read by offset:
// addresses turned from host order into network byte order, ports and the lock
// state zero-extended, version and serial copied as 32-byte fields, dev_time
// and the reserved bytes zero. A null record gives an all-zero info.
void fill_device_info(DeviceInfo &info, const uint8_t *record);

enum class TimeField {
    kNull,        // the text "NULL": search results carry no device time
    kDeviceTime,  // info.dev_time, up to its NUL or the end of its field; may be empty
};

// Writes the line "type,ip,mask,gateway,port,ser_ip,ser_port,ser_id,mac,lock,time,sn,ver"
// into out, always NUL-terminated and never more than cap bytes with the NUL
// (cap 0 writes nothing). Any DeviceInfo fits TESSEL_INFO_TEXT_SIZE bytes.
// Returns the length written without the NUL.
size_t write_device_line(const DeviceInfo &info, TimeField time, char *out,
                         size_t cap = TESSEL_INFO_TEXT_SIZE);

}  // namespace nuv
