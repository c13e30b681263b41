// The sum of a run of bytes, each as 0-255, wrapping at 32 bits (its low byte
// is the 8-bit sum the upload slots carry). Eight bytes at a time: each word's
// bytes are added pairwise into four 16-bit lanes, which are folded into the
// total before they can overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nuv {

inline uint32_t byte_sum(const uint8_t *data, size_t n, uint32_t sum = 0) {
    constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    // A word adds at most 2 * 255 to a lane: 128 words stay under 65536.
    constexpr size_t kWordsPerFold = 128;
    while (n >= 8) {
        uint64_t lanes = 0;
        size_t words = n / 8 < kWordsPerFold ? n / 8 : kWordsPerFold;
        for (size_t i = 0; i < words; ++i, data += 8) {
            uint64_t w;
            std::memcpy(&w, data, 8);
            lanes += (w & kLowBytes) + ((w >> 8) & kLowBytes);
        }
        n -= words * 8;
        sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    }
    for (; n > 0; --n) sum += *data++;
    return sum;
}

}  // namespace nuv
