// Text helpers shared by the exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nuv {

// Characters before the first NUL, at most bound; 0 for null.
size_t bounded_length(const char *text, size_t bound);
// Leading blanks skipped, decimal digits accumulated with 32-bit wrap, no sign; 0 for null.
int32_t decimal_value(const char *text);
// Just past the n-th occurrence of c; null when the text ends first; n = 0: the text.
const char *after_nth(const char *text, char c, int n);
// Creates every folder on the way to path (separator: the platform's). When
// ends_in_file is set the last component is a file name and is not created.
// A leading separator is the root, a drive prefix "C:" is not created.
void make_directories(const std::string &path, bool ends_in_file);
// Copies src into dst of capacity cap (cap >= 1), always NUL-terminated;
// returns false when it had to cut.
bool copy_text(char *dst, size_t cap, const char *src);

}  // namespace nuv
