// The status exports' own copy of the DeviceInfo filling and the device-info
// text line; discovery keeps the same rules for its search results, and the
// two are meant to stay byte-for-byte alike.
#include "device/online_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/link_record.h"
#include "core/text.h"

namespace nuv {

namespace {

// Host-order address (first dotted part in the top byte) into a field that
// holds it in network order: first dotted part at the lowest offset.
void put_network_order(uint32_t &field, uint32_t host_order) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(host_order >> 24), static_cast<uint8_t>(host_order >> 16),
                              static_cast<uint8_t>(host_order >> 8), static_cast<uint8_t>(host_order)};
    std::memcpy(&field, bytes, 4);
}

struct Dotted {
    uint8_t b[4];
};
Dotted dotted(const uint32_t &field) {
    Dotted d;
    std::memcpy(d.b, &field, 4);
    return d;
}

int text_width(const char (&field)[32]) {
    return static_cast<int>(bounded_length(field, sizeof field));
}

}  // namespace

void online_fill_info(DeviceInfo &info, uint8_t *record) {
    std::memset(&info, 0, sizeof info);
    const LinkRecord r(record);
    info.dev_id = static_cast<int32_t>(r.device_id());
    info.dev_type = r.device_type();
    put_network_order(info.ip, r.ip());
    put_network_order(info.mask, r.mask());
    put_network_order(info.gateway, r.gateway());
    put_network_order(info.ser_ip, r.server_ip());
    info.dev_port = r.device_port();
    info.ser_port = r.server_port();
    info.ser_id = r.server_id();
    if (const uint8_t *mac = r.mac()) std::memcpy(info.dev_mac, mac, sizeof info.dev_mac);
    // The type 10 handler rewrites this byte of the record on another thread.
    info.lock_state =
        std::atomic_ref<uint8_t>(record[LinkRecord::kLockStateOffset]).load(std::memory_order_relaxed);
    std::memcpy(info.dev_ver, record + 64, sizeof info.dev_ver);
    std::memcpy(info.dev_sn, record + 96, sizeof info.dev_sn);
}

void online_info_line(const DeviceInfo &info, char *out, size_t cap) {
    if (!out || cap == 0) return;
    const Dotted ip = dotted(info.ip), mask = dotted(info.mask), gw = dotted(info.gateway),
                 ser = dotted(info.ser_ip);
    const uint8_t *m = info.dev_mac;
    std::snprintf(out, cap,
                  "%d,%d.%d.%d.%d,%d.%d.%d.%d,%d.%d.%d.%d,%d,%d.%d.%d.%d,%d,%d,%02X:%02X:%02X:%02X:%02X:%02X,"
                  "%d,%.*s,%.*s,"
                  "%.*s",
                  info.dev_type, ip.b[0], ip.b[1], ip.b[2], ip.b[3], mask.b[0], mask.b[1], mask.b[2],
                  mask.b[3], gw.b[0], gw.b[1], gw.b[2], gw.b[3], info.dev_port, ser.b[0], ser.b[1], ser.b[2],
                  ser.b[3], info.ser_port, info.ser_id, m[0], m[1], m[2], m[3], m[4], m[5], info.lock_state,
                  text_width(info.dev_time), info.dev_time, text_width(info.dev_sn), info.dev_sn,
                  text_width(info.dev_ver), info.dev_ver);
}

}  // namespace nuv
