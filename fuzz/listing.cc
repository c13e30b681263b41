// The listing parser: every entry it yields is a terminated path that fits the
// caller's buffer, and it never reads or writes outside the text.
#include <cstdint>
#include <cstring>
#include <vector>

#include "files/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so the sanitizer catches any access past the end.
    std::vector<char> text(data, data + size);
    nuv::ListingCursor cursor;
    nuv::ListingEntry entry;
    for (size_t n = 0; n <= size && nuv::next_listing_entry(text.data(), text.size(), cursor, entry); ++n) {
        if (memchr(entry.path, 0, sizeof entry.path) == nullptr) __builtin_trap();
    }
    return 0;
}
