/*
 * Measures, parses, searches and copies C strings, with null treated as empty or as no result, and
 * creates folder chains from the top down. The functions share no state; copy_text relies on
 * bounded_length to detect a cut.
 */
#include "core/text.h"

#include <cstring>

#include "platform/platform.h"

namespace nuv {

size_t bounded_length(const char *text, size_t bound) {
    if (!text) return 0;
    const void *nul = std::memchr(text, 0, bound);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : bound;
}

int32_t decimal_value(const char *text) {
    if (!text) return 0;
    while (*text == ' ') ++text;
    // Unsigned, so that overflow wraps by definition: "4294967297" gives 1.
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<uint32_t>(*text - '0');
        ++text;
    }
    return static_cast<int32_t>(value);
}

const char *after_nth(const char *text, char c, int n) {
    if (!text) return nullptr;
    for (int i = 0; i < n; ++i) {
        text = std::strchr(text, c);
        // strchr finds the terminator when c is NUL, and stepping past it would leave the string.
        if (!text || c == '\0') return nullptr;
        ++text;
    }
    return text;
}

void make_directories(const std::string &path_in, bool ends_in_file) {
    if (path_in.empty()) return;
    std::string path = path_in.substr(0, 259);
    const char sep = platform::kPathSeparator;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != sep) continue;
        if (i == 0) continue;                        // the root
        if (i == 2 && path[1] == ':') continue;      // a drive prefix
        // Parents come before children: "a/b/c" creates "a", then "a/b"; the last component is
        // left to the check after the loop.
        platform::make_directory(path.substr(0, i));
    }
    if (!ends_in_file && path.size() >= 3) platform::make_directory(path);
}

bool copy_text(char *dst, size_t cap, const char *src) {
    if (!dst || cap == 0) return false;
    size_t n = bounded_length(src, cap);
    // No NUL within cap means no room for one: with cap 4, "abc" fits, while "abcd" is stored as
    // "abc" and returns false.
    bool cut = n == cap;
    if (cut) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
    return !cut;
}

}  // namespace nuv
