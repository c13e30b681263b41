/*
 * Prints one benchmark result per call, either as a Markdown table row or, when the environment
 * asks for it, as a line of JSON after an "@row" mark. The first form of row reads a check out of
 * the ratio and target texts, while the second takes its checks from the caller. Both end in
 * print, which chooses the format and writes the checks in the JSON form alone. The comparisons
 * are passed on and not evaluated here.
 */
#include "table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nuv::bench {
namespace {

bool lines_wanted() {
    const char *v = std::getenv("NUV_BENCH_LINES");
    return v && std::strcmp(v, "1") == 0;
}

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The number after the last "×" (or "x") of a ratio text; false when there is none.
bool ratio_value(const std::string &text, double &value) {
    // The sign is two bytes in UTF-8, and the search runs from the end, so "×1.1, ×1.4" gives 1.4.
    // A plain x is tried only when the sign is absent.
    size_t at = text.rfind("\xC3\x97");
    size_t skip = 2;
    if (at == std::string::npos) {
        at = text.rfind('x');
        skip = 1;
    }
    if (at == std::string::npos) return false;
    const char *start = text.c_str() + at + skip;
    char *end = nullptr;
    value = std::strtod(start, &end);
    return end != start;
}

// "≤ ×1.2", "p50 ≤ ×1.2", "≥ ×0.9": the comparison and its limit. A target
// in units ("< 4 KB") says nothing about the ratio, so it is no check here.
bool target_check(const std::string &text, const char *&op, double &limit) {
    if (text.find("\xC3\x97") == std::string::npos) return false;
    struct Form {
        const char *sign, *op;
    };
    // The two-character signs must come before "<" and ">". Otherwise "<= ×1.2" would match "<"
    // first, and the "=" left over would not read as a number.
    static const Form forms[] = {{"\xE2\x89\xA4", "<="}, {"\xE2\x89\xA5", ">="}, {"<=", "<="},
                                 {">=", ">="},           {"<", "<"},             {">", ">"}};
    for (const Form &f : forms) {
        size_t at = text.find(f.sign);
        if (at == std::string::npos) continue;
        size_t i = at + std::strlen(f.sign);
        while (i < text.size() && text[i] == ' ') ++i;
        // In "p50 ≤ ×1.2" the blank and the sign are stepped over, so the number read is 1.2 and
        // the operator "<=".
        if (text.compare(i, 2, "\xC3\x97") == 0) i += 2;
        const char *start = text.c_str() + i;
        char *end = nullptr;
        limit = std::strtod(start, &end);
        if (end == start) return false;
        // Points to a string literal, so it stays valid after the return.
        op = f.op;
        return true;
    }
    return false;
}

void print(const char *work, const std::string &lib, const std::string &raw, const std::string &ratio,
           const char *target, const std::vector<Check> &checks) {
    if (!lines_wanted()) {
        std::printf("| %s | %s | %s | %s | %s |\n", work, lib.c_str(), raw.c_str(), ratio.c_str(), target);
        // Flushed per row, so that finished results appear while later ones are still being
        // measured.
        std::fflush(stdout);
        return;
    }
    std::string line = "@row {\"work\": " + json_text(work) + ", \"lib\": " + json_text(lib) +
                       ", \"raw\": " + json_text(raw) + ", \"ratio\": " + json_text(ratio) +
                       ", \"target\": " + json_text(target) + ", \"checks\": [";
    for (size_t i = 0; i < checks.size(); ++i) {
        char value[64], limit[64];
        // A failed measurement (not a finite number) becomes null: the check is then not met.
        if (std::isfinite(checks[i].value))
            std::snprintf(value, sizeof value, "%.6g", checks[i].value);
        else
            std::snprintf(value, sizeof value, "null");
        // JSON has no form for infinity or NaN, so a limit that is not finite is written as 0.
        std::snprintf(limit, sizeof limit, "%.6g", std::isfinite(checks[i].limit) ? checks[i].limit : 0.0);
        line += std::string(i ? ", " : "") + "{\"name\": " + json_text(checks[i].name) + ", \"value\": " + value +
                ", \"op\": " + json_text(checks[i].op) + ", \"limit\": " + limit + "}";
    }
    line += "]}";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

void row(const char *work, const std::string &lib, const std::string &raw, const std::string &ratio,
         const char *target) {
    std::vector<Check> checks;
    const char *op = nullptr;
    double value = 0, limit = 0;
    // A target without a ratio limit gives an empty list of checks.
    if (target_check(target, op, limit)) {
        // A target without a readable ratio (a failed row) is a check that is not met.
        if (!ratio_value(ratio, value) || lib.rfind("FAILED", 0) == 0) value = __builtin_nan("");
        // The NaN set for a failed row reaches print, which writes it as null.
        checks.push_back({"ratio", value, op, limit});
    }
    print(work, lib, raw, ratio, target, checks);
}

void row(const char *work, const std::string &lib, const std::string &raw, const std::string &ratio,
         const char *target, std::initializer_list<Check> checks) {
    // The target is only shown here and not parsed; the given checks stand alone.
    print(work, lib, raw, ratio, target, std::vector<Check>(checks));
}

// The format must hold exactly one conversion for a double. Results longer than 255 characters are
// cut.
std::string fmt(const char *f, double a) {
    char b[256];
    std::snprintf(b, sizeof b, f, a);
    return b;
}
std::string fmt2(const char *f, double a, double b) {
    char t[256];
    std::snprintf(t, sizeof t, f, a, b);
    return t;
}

}  // namespace nuv::bench
