// Little-endian reading and writing of application messages by byte offset.
// Every inbound field goes through MessageReader, which never reads past the
// message's length: a handler asks covers(n) before it reads the first n bytes,
// and a getter beyond the end yields 0 instead of touching memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nuv {

inline uint16_t load_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

class MessageReader {
public:
    MessageReader(const uint8_t *data, size_t length) : data_(data), length_(data ? length : 0) {}

    size_t length() const { return length_; }
    const uint8_t *data() const { return data_; }
    // True when the message holds bytes [0, end).
    bool covers(size_t end) const { return end <= length_; }

    uint8_t u8(size_t off) const { return covers(off + 1) ? data_[off] : 0; }
    uint16_t u16(size_t off) const { return covers(off + 2) ? load_u16(data_ + off) : 0; }
    uint32_t u32(size_t off) const { return covers(off + 4) ? load_u32(data_ + off) : 0; }
    int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }

    // Text from off up to its NUL, the message end, or max characters.
    std::string_view text(size_t off, size_t max = SIZE_MAX) const {
        if (off >= length_) return {};
        const char *start = reinterpret_cast<const char *>(data_ + off);
        size_t limit = length_ - off < max ? length_ - off : max;
        const void *nul = std::memchr(start, 0, limit);
        return {start, nul ? static_cast<size_t>(static_cast<const char *>(nul) - start) : limit};
    }
    // Bytes [off, off + n), or an empty view when the message is shorter.
    const uint8_t *bytes(size_t off, size_t n) const { return covers(off + n) ? data_ + off : nullptr; }

private:
    const uint8_t *data_;
    size_t length_;
};

// Builds an outbound message in a caller-owned, zero-filled buffer.
class MessageWriter {
public:
    MessageWriter(uint8_t *buffer, size_t capacity) : buf_(buffer), cap_(capacity) { std::memset(buf_, 0, cap_); }

    void u8(size_t off, uint8_t v) {
        if (off + 1 <= cap_) buf_[off] = v;
    }
    void u16(size_t off, uint16_t v) {
        if (off + 2 <= cap_) store_u16(buf_ + off, v);
    }
    void u32(size_t off, uint32_t v) {
        if (off + 4 <= cap_) store_u32(buf_ + off, v);
    }
    void i32(size_t off, int32_t v) { u32(off, static_cast<uint32_t>(v)); }
    // Writes text and its NUL at off; false (nothing written) when it does not fit.
    bool text(size_t off, std::string_view s) {
        if (off + s.size() + 1 > cap_) return false;
        std::memcpy(buf_ + off, s.data(), s.size());
        buf_[off + s.size()] = 0;
        return true;
    }
    uint8_t *data() { return buf_; }
    size_t capacity() const { return cap_; }

private:
    uint8_t *buf_;
    size_t cap_;
};

}  // namespace nuv
