// The terminal clock packed into 32 bits, from the most significant bit down:
// year - 2000 (6 bits), month (4), day (5), hour (5), minute (6), second (6).
// It travels little-endian; 0 means no time known.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace nuv {

// Years 2000..2063 round-trip; other years keep their low six bits (2064 comes
// back as 2000, 1999 as 2015). The other fields are not masked, so callers
// pass values in range (a parsed date always is).
uint32_t encode_packed_time(const platform::DateTime &t);

// The six fields as they stand in the value; not checked against their ranges.
platform::DateTime decode_packed_time(uint32_t value);

// "yyyy-mm-dd hh:mm:ss" into out (cap bytes, NUL included); an empty text for 0.
void format_packed_time(uint32_t value, char *out, size_t cap);

}  // namespace nuv
