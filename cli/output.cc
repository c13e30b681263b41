/*
 * Prints what commands produce, as JSON or as text for people, mostly by the flag an Output is
 * built with. Text of uncertain encoding goes through put_text, which makes it valid UTF-8 before
 * json_dump turns the object into one line. Lines on standard output are flushed as they are
 * written, so a program reading a pipe sees them at once.
 */
#include "output.h"

#include <algorithm>
#include <cstdio>

namespace tessel_cli {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none (bad lead
// byte, missing or bad continuation, overlong form, surrogate, above U+10FFFF).
size_t utf8_sequence(const std::string &s, size_t i) {
    // The cast matters where plain char is signed: bytes from 0x80 up would otherwise compare as
    // negative.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3. 0xC0 and 0xC1 could only begin
    // overlong forms, so they get 0.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Checked before the loop so that b stays inside the string; a sequence cut off by the end is
    // invalid.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return n;
}

std::string hex_of(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void put_text(Json &object, const std::string &key, const std::string &bytes) {
    if (valid_utf8(bytes)) {
        object[key] = bytes;
        return;
    }
    std::string text;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_sequence(bytes, i);
        // Moving on by one byte gives each bad byte its own mark and tries the next as a fresh
        // start. The bytes 61 FF 62 become "a", U+FFFD, "b", with "61ff62" as the hex.
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(bytes, i, n);
            i += n;
        }
    }
    object[key] = text;
    object[key + "_hex"] = hex_of(bytes);
}

std::string json_dump(const Json &j) {
    // Every string was checked by put_text or is our own ASCII; replace keeps
    // a stray byte from ending the run with an exception all the same.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string table(const std::vector<std::string> &headers, const std::vector<std::vector<std::string>> &rows) {
    // The headers fix the number of columns: extra cells in a row are dropped, missing ones count
    // as empty.
    std::vector<size_t> width(headers.size());
    for (size_t c = 0; c < headers.size(); ++c) width[c] = headers[c].size();
    for (const auto &r : rows)
        for (size_t c = 0; c < r.size() && c < width.size(); ++c) width[c] = std::max(width[c], r[c].size());
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t c = 0; c < width.size(); ++c) {
            std::string cell = c < cells.size() ? cells[c] : "";
            out += cell;
            // In a column 6 wide, "ab" is followed by 6 - 2 + 2 = 6 blanks. The width covers the
            // longest cell, so the unsigned subtraction cannot wrap.
            if (c + 1 < width.size()) out += std::string(width[c] - cell.size() + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::string out = line(headers);
    for (const auto &r : rows) out += line(r);
    return out;
}

void Output::result(const Json &fields, const std::string &text) const {
    if (json_) {
        Json j;
        // Set first so that it leads the object; a field also named "ok" would replace its value.
        j["ok"] = true;
        for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
        std::printf("%s\n", json_dump(j).c_str());
    } else if (!text.empty()) {
        std::printf("%s\n", text.c_str());
    } else {
        size_t w = 0;
        for (auto it = fields.begin(); it != fields.end(); ++it) w = std::max(w, it.key().size());
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            // Strings are taken out bare, because json_dump would add quotes and escapes.
            std::string value = it.value().is_string() ? it.value().get<std::string>() : json_dump(it.value());
            std::printf("%s:%s %s\n", it.key().c_str(), std::string(w - it.key().size(), ' ').c_str(), value.c_str());
        }
    }
    std::fflush(stdout);
}

void Output::list(const std::vector<Json> &items, const std::string &text) const {
    if (json_) {
        std::printf("%s\n", json_dump(Json(items)).c_str());
    } else {
        std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
}

void Output::stream_item(const Json &item) const {
    // Writes JSON whatever the flag says, so a caller that wants text must test json() itself.
    std::printf("%s\n", json_dump(item).c_str());
    std::fflush(stdout);
}

void Output::note(const std::string &line) const {
    if (json_) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Output::error(int exit_status, const char *kind, const std::string &message, const Json &result,
                   const std::vector<Json> *partial) const {
    if (json_) {
        Json j;
        j["ok"] = false;
        j["exit"] = exit_status;
        j["error"] = kind;
        j["result"] = result;
        put_text(j, "message", message);
        if (partial) j["partial"] = *partial;
        std::printf("%s\n", json_dump(j).c_str());
        std::fflush(stdout);
        return;
    }
    // Flushed first so that earlier results come before the error when both streams share a
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "tessel: %s\n", message.c_str());
}

}  // namespace tessel_cli
