/*
 * Checks command arguments as text and reports the outcome by value: the parsers return nullopt
 * for bad input, and the address check returns a sentence for the user. The address check parses
 * all three texts first, then tests the mask, the address and the gateway in that order, because
 * each test relies on the earlier ones having passed. Nothing is shared between calls except a
 * compiled pattern and a table of month lengths.
 */
#include "validate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace tessel_cli {

std::optional<uint32_t> parse_ipv4(const std::string &text) {
    uint32_t out = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        size_t start = at;
        unsigned value = 0;
        // Stopping at three digits keeps value at 999 or less. A fourth digit is left unread and
        // fails the next dot or end test, as in "1921.1.1.1".
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        out = out << 8 | value;
    }
    if (at != text.size()) return std::nullopt;
    return out;
}

std::string ipv4_text(uint32_t a) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return buf;
}

bool contiguous_mask(uint32_t mask) {
    uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0;
}

std::string check_address_plan(const std::string &ip_text, const std::string &mask_text,
                               const std::string &gateway_text) {
    auto ip = parse_ipv4(ip_text);
    if (!ip) return "the address " + ip_text + " is not an IPv4 address (four numbers 0-255, e.g. 192.168.1.20)";
    auto mask = parse_ipv4(mask_text);
    if (!mask) return "the mask " + mask_text + " is not an IPv4 address (e.g. 255.255.255.0)";
    auto gateway = parse_ipv4(gateway_text);
    if (!gateway) return "the gateway " + gateway_text + " is not an IPv4 address (e.g. 192.168.1.1)";
    if (!contiguous_mask(*mask) || *mask == 0)
        return "the mask " + mask_text + " is not a network mask: its ones must come first (e.g. 255.255.255.0)";
    const uint32_t host_bits = ~*mask;
    // Masks with one host bit or none have no reserved addresses here, so both tests are skipped
    // for them.
    auto is_special = [&](uint32_t a) {
        return host_bits > 1 && ((a & host_bits) == 0 || (a & host_bits) == host_bits);
    };
    if (*ip == 0 || *ip == 0xFFFFFFFFu || (*ip >> 24) == 0 || (*ip >> 28) >= 14)
        return "the address " + ip_text + " cannot be a terminal's address";
    if (is_special(*ip))
        return "the address " + ip_text + " is the network or broadcast address of its network (mask " + mask_text + ")";
    if ((*gateway & *mask) != (*ip & *mask))
        return "the gateway " + gateway_text + " is outside the network " + ipv4_text(*ip & *mask) + " of " + ip_text +
               " with mask " + mask_text;
    if (*gateway == *ip) return "the gateway " + gateway_text + " is the terminal's own address";
    if (is_special(*gateway))
        return "the gateway " + gateway_text + " is the network or broadcast address of its network";
    return {};
}

std::optional<int64_t> parse_number(const std::string &text, int64_t lo, int64_t hi) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    // Stricter than strtoll, which would also take leading blanks and a plus sign.
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return std::nullopt;
    return v;
}

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; the caller tests the month before calling.
int days_in(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::string> parse_clock_text(const std::string &text) {
    // \2 demands the same separator twice, so 2024-05/01 fails.
    static const std::regex kForm(R"(^(\d{4})([-/])(\d{1,2})\2(\d{1,2})(?: (\d{1,2}):(\d{2})(?::(\d{2}))?)?$)");
    std::smatch m;
    if (!std::regex_match(text, m, kForm)) return std::nullopt;
    // Absent time fields count as 0 and pass the range test.
    auto field = [&](size_t i) { return m[i].matched ? std::atoi(m[i].str().c_str()) : 0; };
    const int y = field(1), mo = field(3), d = field(4), h = field(5), mi = field(6), s = field(7);
    if (y < 1970 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo) || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return text;
}

}  // namespace tessel_cli
