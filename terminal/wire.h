// Byte-level helpers of the terminal side: little-endian fields, the packed
// clock, and a bounds-checked reader. Every handler reads through Reader, so
// a short message from the host can never be read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace nuv::sim {

using Bytes = std::vector<uint8_t>;

inline void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class Reader {
  public:
    Reader(const uint8_t *data, size_t length) : data_(data), length_(length) {}
    size_t size() const { return length_; }
    bool covers(size_t n) const { return n <= length_; }
    uint8_t u8(size_t at) const { return data_[at]; }
    uint16_t u16(size_t at) const { return get16(data_ + at); }
    uint32_t u32(size_t at) const { return get32(data_ + at); }
    int32_t i32(size_t at) const { return static_cast<int32_t>(get32(data_ + at)); }
    const uint8_t *at(size_t offset) const { return data_ + offset; }
    // The NUL-terminated text from offset, ending at the message end when it has no NUL.
    std::string text(size_t offset, size_t max = 4096) const {
        std::string out;
        for (size_t i = offset; i < length_ && out.size() < max && data_[i] != 0; ++i)
            out.push_back(static_cast<char>(data_[i]));
        return out;
    }

  private:
    const uint8_t *data_;
    size_t length_;
};

// A civil date and time; the terminal keeps no time zone.
struct CivilTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

inline uint32_t pack_time(const CivilTime &t) {
    uint32_t year = static_cast<uint32_t>(t.year >= 2000 ? t.year - 2000 : t.year);
    return (((((year << 4 | static_cast<uint32_t>(t.month)) << 5 | static_cast<uint32_t>(t.day)) << 5 |
              static_cast<uint32_t>(t.hour))
                 << 6 |
             static_cast<uint32_t>(t.minute))
                << 6 |
            static_cast<uint32_t>(t.second));
}
inline CivilTime unpack_time(uint32_t v) {
    CivilTime t;
    t.second = static_cast<int>(v & 63);
    t.minute = static_cast<int>((v >> 6) & 63);
    t.hour = static_cast<int>((v >> 12) & 31);
    t.day = static_cast<int>((v >> 17) & 31);
    t.month = static_cast<int>((v >> 22) & 15);
    t.year = static_cast<int>(v >> 26) + 2000;
    return t;
}

// Seconds since 1970 of a civil time read as UTC, and back (days-from-civil).
int64_t civil_to_seconds(const CivilTime &t);
CivilTime seconds_to_civil(int64_t seconds);
std::string format_time(const CivilTime &t);  // "yyyy-mm-dd hh:mm:ss"

std::string format_ipv4(uint32_t ip);
bool parse_ipv4(const std::string &text, uint32_t &ip);
// Lower-case hex dump in lines of 16 bytes, each line indented by prefix.
std::string hex_dump(const uint8_t *data, size_t length, const char *prefix);

}  // namespace nuv::sim
