/*
 * Checks a JSON body step by step and turns the first failure into a message. parse_object comes
 * first, because only_fields walks its value as an object; get_bool and get_string then take
 * single fields out of it. These four return false with problem set, or true with problem
 * untouched. valid_datetime stands apart: it looks at text alone and gives no reason.
 */
#include "collector/http/json_input.h"

namespace nuv::collect::http {

using nlohmann::json;

// The ninth open bracket is refused: [[[[[[[[[ stops at depth 9, while {"a":"[[[["} only reaches
// 1, as brackets inside strings are skipped. out is overwritten even when the text then fails to
// parse.
bool parse_object(const std::string &text, json &out, std::string &problem) {
    // Deeply nested input is refused before the parser recurses into it.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is swallowed, so \" does not end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > 8) {
                problem = "the JSON body is nested too deeply";
                return false;
            }
        } else if (c == '}' || c == ']') --depth;
    }
    // With exceptions off, bad text gives a discarded value instead of a throw.
    out = json::parse(text, nullptr, false);
    if (out.is_discarded()) {
        problem = "the body is not valid JSON";
        return false;
    }
    if (!out.is_object()) {
        problem = "the body must be a JSON object";
        return false;
    }
    return true;
}

bool only_fields(const json &obj, std::initializer_list<const char *> known, std::string &problem) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool ok = false;
        for (const char *k : known) ok = ok || it.key() == k;
        if (!ok) {
            problem = "unknown field '" + it.key() + "'";
            return false;
        }
    }
    return true;
}

bool get_bool(const json &obj, const char *name, bool required, bool &out, std::string &problem) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        if (required) problem = std::string("field '") + name + "' is missing";
        return !required;
    }
    // A field that is present but null, 1 or "true" is refused, even when it is not required.
    if (!it->is_boolean()) {
        problem = std::string("field '") + name + "' must be true or false";
        return false;
    }
    out = it->get<bool>();
    return true;
}

bool get_string(const json &obj, const char *name, bool required, size_t max_len, std::string &out,
                std::string &problem) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        if (required) problem = std::string("field '") + name + "' is missing";
        return !required;
    }
    if (!it->is_string()) {
        problem = std::string("field '") + name + "' must be a string";
        return false;
    }
    const auto &s = it->get_ref<const std::string &>();
    if (s.size() > max_len) {
        problem = std::string("field '") + name + "' is longer than " + std::to_string(max_len) + " bytes";
        return false;
    }
    // As plain char, UTF-8 bytes from 0x80 up could be negative and would count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) {
            problem = std::string("field '") + name + "' holds a control character";
            return false;
        }
    out = s;
    return true;
}

bool valid_datetime(const std::string &t) {
    if (t.size() != 19) return false;
    static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; i < 19; ++i) {
        if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return false;
    }
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    // The terminal's packed clock holds the years 2000 to 2063.
    if (y < 2000 || y > 2063 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is already 1 to 12, so the index stays in the table. 2024-02-29 passes with 28 + 1
    // days, 2023-02-29 fails against 28.
    return d <= kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

}  // namespace nuv::collect::http
