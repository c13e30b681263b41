/*
 * Parses a date and an optional time in one left-to-right pass, with a single pointer moving on as
 * each field is read. Ranges are checked once the whole text has matched. Fields collect in a
 * local value that is copied out last, so a failed parse leaves the caller's value untouched.
 */
#include <cctype>

#include "platform/platform.h"

namespace nuv::platform {
namespace {

// Reads 1..max_digits decimal digits.
bool read_number(const char *&p, int max_digits, int min_digits, int &out) {
    int n = 0, value = 0;
    // The digit cap rules out overflow, and a surplus digit stays unread to fail the caller's next
    // test: in 2024-011-05 the month reads 01 and the following 1 is not the separator.
    while (n < max_digits && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        ++p;
        ++n;
    }
    if (n < min_digits) return false;
    out = value;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

// The POSIX parser; the Windows build uses VarDateFromStr instead.
bool parse_date_strict(const char *text, DateTime &out) {
    if (!text) return false;
    const char *p = text;
    while (*p == ' ') ++p;
    DateTime d{0, 0, 0, 0, 0, 0};
    if (!read_number(p, 4, 4, d.year)) return false;
    char sep = *p;
    if (sep != '-' && sep != '/') return false;
    ++p;
    if (!read_number(p, 2, 1, d.month) || *p != sep) return false;
    ++p;
    if (!read_number(p, 2, 1, d.day)) return false;
    if (*p == ' ') {
        while (*p == ' ') ++p;
        if (*p != '\0') {
            if (!read_number(p, 2, 1, d.hour) || *p != ':') return false;
            ++p;
            if (!read_number(p, 2, 2, d.minute)) return false;
            if (*p == ':') {
                ++p;
                if (!read_number(p, 2, 2, d.second)) return false;
            }
            while (*p == ' ') ++p;
        }
    }
    if (*p != '\0') return false;
    // The month range must be tested before days_in_month, which indexes its table with m - 1.
    if (d.year < 1900 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
        return false;
    if (d.hour > 23 || d.minute > 59 || d.second > 59) return false;
    out = d;
    return true;
}

}  // namespace nuv::platform
