#include "files/listing.h"

#include <cstring>

#include "core/text.h"

namespace nuv {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Index of c in text[from, end), stopping at a NUL; kNone when absent.
size_t find_in(const char *text, size_t from, size_t end, char c) {
    for (size_t i = from; i < end && text[i] != '\0'; ++i) {
        if (text[i] == c) return i;
    }
    return kNone;
}

// End of the line starting at from: its line feed, or the first NUL, or end.
size_t line_end(const char *text, size_t from, size_t end) {
    size_t i = from;
    while (i < end && text[i] != '\0' && text[i] != '\n') ++i;
    return i;
}

}  // namespace

bool next_listing_entry(char *text, size_t length, ListingCursor &cursor, ListingEntry &out) {
    if (!text) return false;
    if (!cursor.started) {
        const size_t lf = find_in(text, 0, length, '\n');
        if (lf == kNone) return false;
        const size_t slash = find_in(text, 0, lf, '/');
        if (slash == kNone) return false;
        if (text[lf - 1] == '/') text[lf - 1] = '\0';
        text[lf] = '\0';
        cursor.started = true;
        cursor.dir = slash;
        cursor.next = lf + 1;
    }
    const char *dir = text + cursor.dir;
    const size_t dir_len = std::strlen(dir);

    while (cursor.next < length) {
        const size_t start = cursor.next;
        const size_t end = line_end(text, start, length);
        const size_t comma1 = find_in(text, start, end, ',');
        const size_t comma2 = comma1 == kNone ? kNone : find_in(text, comma1 + 1, end, ',');
        if (comma2 == kNone) return false;

        // Both numbers end at the next ',' at the latest, inside the line.
        const int32_t size = decimal_value(text + start);
        const int32_t flag = decimal_value(text + comma1 + 1);
        const char *name = text + comma2 + 1;
        const size_t name_len = end - (comma2 + 1);

        if (end < length && text[end] == '\n') {
            text[end] = '\0';
            cursor.next = end + 1;
        } else {
            cursor.next = length;  // the last line, without a line feed: nothing follows
        }
        if (dir_len + 1 + name_len + 1 > kListingPathBytes) continue;

        std::memcpy(out.path, dir, dir_len);
        out.path[dir_len] = '/';
        std::memcpy(out.path + dir_len + 1, name, name_len);
        out.path[dir_len + 1 + name_len] = '\0';
        out.size = flag != 0 ? -1 : size;
        return true;
    }
    return false;
}

}  // namespace nuv
