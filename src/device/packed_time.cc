/*
 * Packs a date and time into 32 bits with shifts, unpacks it with masks and prints it. The shifts
 * in encoding and decoding must change together.
 */
#include "device/packed_time.h"

#include <cstdio>

namespace nuv {

uint32_t encode_packed_time(const platform::DateTime &t) {
    // 2024 and 24 both pack as 24.
    const int year = t.year >= 2000 ? t.year - 2000 : t.year;
    uint32_t v = static_cast<uint32_t>(year);
    // Each shift makes room for the next field; the year moves up 26 bits in all, so its bits
    // above the sixth drop out.
    v = v << 4 | static_cast<uint32_t>(t.month);
    v = v << 5 | static_cast<uint32_t>(t.day);
    v = v << 5 | static_cast<uint32_t>(t.hour);
    v = v << 6 | static_cast<uint32_t>(t.minute);
    v = v << 6 | static_cast<uint32_t>(t.second);
    return v;
}

platform::DateTime decode_packed_time(uint32_t value) {
    platform::DateTime t;
    t.second = static_cast<int>(value & 63u);
    t.minute = static_cast<int>((value >> 6) & 63u);
    t.hour = static_cast<int>((value >> 12) & 31u);
    t.day = static_cast<int>((value >> 17) & 31u);
    t.month = static_cast<int>((value >> 22) & 15u);
    t.year = static_cast<int>(value >> 26) + 2000;
    return t;
}

void format_packed_time(uint32_t value, char *out, size_t cap) {
    if (!out || cap == 0) return;
    out[0] = '\0';
    // Only 0 is special: 1 prints as 2000-00-00 00:00:01.
    if (value == 0) return;
    const platform::DateTime t = decode_packed_time(value);
    // Every field is bounded by its bit width, so the text is at most 19 characters.
    std::snprintf(out, cap, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
}

}  // namespace nuv
