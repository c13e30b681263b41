/*
 * Turns a raw link record into a DeviceInfo, and a DeviceInfo into its text line. Filling stores
 * each address with its dotted parts in memory order, and the line writer reads them back by
 * offset, so the two agree on any byte order. Neither function keeps state between calls.
 */
#include "device/device_info.h"

#include <cstdio>
#include <cstring>

#include "core/link_record.h"
#include "core/text.h"

namespace nuv {
namespace {

// Network byte order: the first dotted part (the most significant byte of the
// host-order value) at the lowest offset, whatever the machine's own order.
uint32_t network_order(uint32_t host) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                              static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    uint32_t out;
    std::memcpy(&out, bytes, 4);
    return out;
}

// Adds no NUL: a shorter text ends in one only because fill_device_info zeroed the field first,
// and a longer one is cut at 32 bytes.
void copy_field(char (&dst)[32], std::string_view src) {
    std::memcpy(dst, src.data(), src.size() < sizeof dst ? src.size() : sizeof dst);
}

struct Dotted {
    uint8_t b[4];
};
Dotted dotted(const uint32_t &field) {
    Dotted d;
    std::memcpy(d.b, &field, 4);
    return d;
}

}  // namespace

void fill_device_info(DeviceInfo &info, const uint8_t *record) {
    // Must come before the copies, which leave dev_time, the reserved bytes and the tails of short
    // texts untouched.
    std::memset(&info, 0, sizeof info);
    if (!record) return;
    const LinkRecord r(record);
    info.dev_id = static_cast<int32_t>(r.device_id());
    info.dev_type = r.device_type();
    info.ip = network_order(r.ip());
    info.mask = network_order(r.mask());
    info.gateway = network_order(r.gateway());
    info.dev_port = r.device_port();
    info.ser_ip = network_order(r.server_ip());
    info.ser_port = r.server_port();
    info.ser_id = r.server_id();
    std::memcpy(info.dev_mac, r.mac(), sizeof info.dev_mac);
    info.lock_state = r.lock_state();
    // A text that fills its 32 bytes has no NUL and is kept entire (the line
    // writer bounds it); bytes after a NUL are not carried over.
    copy_field(info.dev_ver, r.firmware());
    copy_field(info.dev_sn, r.serial());
}

size_t write_device_line(const DeviceInfo &info, TimeField time, char *out, size_t cap) {
    if (!out || cap == 0) return 0;
    const Dotted ip = dotted(info.ip), mask = dotted(info.mask), gw = dotted(info.gateway),
                 ser = dotted(info.ser_ip);
    const uint8_t *m = info.dev_mac;
    const char *time_text = time == TimeField::kNull ? "NULL" : info.dev_time;
    // The lengths become %.*s precisions, which keep snprintf from reading past a 32-byte field
    // that has no NUL; 4 is the length of "NULL".
    const int time_len = static_cast<int>(time == TimeField::kNull ? 4 : bounded_length(info.dev_time, 32));
    const int sn_len = static_cast<int>(bounded_length(info.dev_sn, 32));
    const int ver_len = static_cast<int>(bounded_length(info.dev_ver, 32));
    int n = std::snprintf(out, cap,
                          "%d,%d.%d.%d.%d,%d.%d.%d.%d,%d.%d.%d.%d,%d,%d.%d.%d.%d,%d,%d,"
                          "%02X:%02X:%02X:%02X:%02X:%02X,%d,%.*s,%.*s,%.*s",
                          info.dev_type, ip.b[0], ip.b[1], ip.b[2], ip.b[3], mask.b[0], mask.b[1], mask.b[2],
                          mask.b[3], gw.b[0], gw.b[1], gw.b[2], gw.b[3], info.dev_port, ser.b[0], ser.b[1],
                          ser.b[2], ser.b[3], info.ser_port, info.ser_id, m[0], m[1], m[2], m[3], m[4], m[5],
                          info.lock_state, time_len, time_text, sn_len, info.dev_sn, ver_len, info.dev_ver);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the length the whole line needs, so a 90-character line with cap 50 reports
    // the 49 characters really written.
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

}  // namespace nuv
