/*
 * Converts dates, IPv4 addresses and raw bytes to text or numbers and back, keeping no state and
 * asking the system for no time zone. The two date functions are inverses that count in eras of
 * 400 years, or 146097 days, with years that begin in March. The formatters return new strings,
 * and the parser reports failure by its result.
 */
#include "terminal/wire.h"

#include <cstdio>

namespace nuv::sim {

int64_t civil_to_seconds(const CivilTime &t) {
    // January and February belong to the year before, which puts the leap day last. For
    // 2024-03-01: era 5, yoe 24, doy 0, doe 8766, so days is 730485 + 8766 - 719468 = 19783.
    int64_t y = t.year - (t.month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (t.month + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + t.day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilTime seconds_to_civil(int64_t seconds) {
    // Rounds down for times before 1970: second -1 gives day -1 and rest 86399, which is 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

std::string format_time(const CivilTime &t) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return text;
}

std::string format_ipv4(uint32_t ip) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
    return text;
}

bool parse_ipv4(const std::string &text, uint32_t &ip) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        uint32_t part = 0;
        size_t digits = 0;
        // At most four digits are taken, so part cannot overflow. 0255 passes as 255, while a
        // fifth digit fails the check for a dot or the end.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (part > 255) return false;
        value = value << 8 | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    // Written only after the whole text matched, so a failure leaves the caller's value alone.
    ip = value;
    return true;
}

std::string hex_dump(const uint8_t *data, size_t length, const char *prefix) {
    std::string out;
    char cell[24];
    for (size_t row = 0; row < length; row += 16) {
        std::snprintf(cell, sizeof cell, "%04zx:", row);
        out += prefix;
        out += cell;
        for (size_t i = row; i < row + 16 && i < length; ++i) {
            std::snprintf(cell, sizeof cell, " %02x", data[i]);
            out += cell;
        }
        out += '\n';
    }
    return out;
}

}  // namespace nuv::sim
