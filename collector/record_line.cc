/*
 * Checks and splits text that comes from terminals, keeping no state between calls. parse_line
 * requires valid UTF-8, splits the line into trimmed fields and has valid_timestamp judge the
 * second; it fills all three results or none. safe_component is separate from this and turns a
 * name into something usable as a file name.
 */
#include "record_line.h"

#include <cctype>
#include <vector>

namespace nuv::collect {

bool is_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // n counts the bytes after the lead byte, so i + n is the last index needed. A three-byte
        // form at 0 in a two-byte text gives 2 >= 2 and is refused.
        if (i + n >= s.size()) return false;  // cut short at the end
        for (size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = cp << 6 | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

namespace {

// Fails on a short text as well as on a non-digit; out may then hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int &out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool valid_timestamp(std::string_view t) {
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
    int y, mo, d, h, mi, s;
    if (!digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
        !digits(t, 14, 2, mi) || !digits(t, 17, 2, s))
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be in range before it indexes kDays below.
    if (y < 1970 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return false;
    // 2000 and 2024 are leap years, 2100 is not.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    return d >= 1 && d <= days;
}

ParsedLine parse_line(std::string_view raw) {
    ParsedLine p;
    if (!is_utf8(raw)) return p;
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Runs one step past the last byte so that the final field, which has no separator after it,
    // is closed too. An empty line gives one empty field and fails the count below.
    for (size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == ',' || raw[i] == '\t') {
            fields.push_back(trim(raw.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (fields.size() < 3 || fields[0].empty() || fields[2].empty() || !valid_timestamp(fields[1])) return p;
    for (char c : fields[0])
        if (!std::isalnum(static_cast<unsigned char>(c))) return p;
    p.user_id = std::string(fields[0]);
    p.punched_at = std::string(fields[1]);
    p.state = std::string(fields[2]);
    return p;
}

std::string safe_component(std::string_view name) {
    std::string out;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // Works on bytes, so in the C locale a two-byte letter becomes two underscores.
        out.push_back(std::isalnum(u) || c == '.' || c == '-' || c == '_' ? c : '_');
        if (out.size() == 100) break;
    }
    while (!out.empty() && out.front() == '.') out.front() = '_';
    // Only an empty name ends up here; ".." has already become "_.".
    if (out.empty()) out = "frame";
    return out;
}

}  // namespace nuv::collect
