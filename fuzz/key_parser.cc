// The hex key parser: never reads past the text's NUL, never writes past 16 bytes.
#include <cstdint>
#include <string>

#include "core/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);  // adds the NUL
    uint8_t out[16] = {};
    int n = nuv::parse_hex_key(text.c_str(), out);
    if (n < 0 || n > 16 || static_cast<size_t>(2 * n) > text.size()) __builtin_trap();
    return 0;
}
