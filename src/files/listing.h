// The parser of a directory listing reply, apart from the device entry so
// that it can be tested and fuzzed on its own.
//
// A listing is a text of lines separated by line feeds (the last may lack
// one). The first line holds the directory: from its first '/' to the line
// feed, one '/' directly before the line feed dropped. Every further line is
// one entry "size,flag,name": size and flag are decimal numbers read with
// decimal_value (leading blanks skipped, no sign), flag nonzero for an entry
// reported without a size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuv {

// The caller's buffer for one entry path, NUL included.
constexpr size_t kListingPathBytes = 255;

// Where the parse of one text stands. Offsets into the text.
struct ListingCursor {
    bool started = false;  // the directory line has been parsed
    size_t dir = 0;        // start of the directory path, NUL-terminated once started
    size_t next = 0;       // start of the next unread entry line
};

struct ListingEntry {
    char path[kListingPathBytes] = {};  // "<directory>/<name>"
    int32_t size = 0;                   // -1 for an entry reported without a size
};

// Reads the next entry of text[0, length) in place: the line feeds of the lines
// it consumes become NULs. Searches stop at the first NUL or at length, so the
// text need not be terminated and nothing outside [0, length) is read or
// written. Returns false when the text has no directory line (no line feed, or
// no '/' before the first one), when it is exhausted, or at a line with fewer
// than two ','; the caller then treats the listing as empty. An entry whose
// path would not fit kListingPathBytes is skipped, never cut: a cut path would
// name a different file on the terminal.
bool next_listing_entry(char *text, size_t length, ListingCursor &cursor, ListingEntry &out);

}  // namespace nuv
