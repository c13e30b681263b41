/*
 * Converts a 16-byte key to and from hexadecimal text and loads one from a file or an environment
 * variable. A named file takes precedence, and the variable is then not consulted, even if the
 * file cannot be read. Callers can tell three results apart: present is false when no key was
 * given, error is set when one was given but is unusable, and otherwise key holds it.
 */
#include "key_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tessel_tool {

const char kKeyFormText[] = "32 hexadecimal digits (0-9, A-F, either case), optionally followed by a line end";

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<KeyBytes> parse_key_text(const std::string &text) {
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    // Blanks are trimmed only at the ends; one between the digits fails in hex_value.
    if (end - begin != 32) return std::nullopt;
    KeyBytes key{};
    for (size_t i = 0; i < 16; ++i) {
        int hi = hex_value(text[begin + 2 * i]), lo = hex_value(text[begin + 2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "3F" gives 3 * 16 + 15 = 63.
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return key;
}

std::string key_hex(const KeyBytes &key) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : key) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

KeyLoad load_key(const std::string &file, const char *env, const char *label) {
    KeyLoad out;
    std::string text, source;
    if (!file.empty()) {
        source = "the key file " + file;
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            out.present = true;
            out.error = "cannot read the " + std::string(label) + " file " + file + ": " + std::strerror(errno);
            return out;
        }
        // A key file is one short line; reading a few more bytes than that
        // is enough to tell a wrong file from a key.
        char buf[256];
        in.read(buf, sizeof buf);
        text.assign(buf, static_cast<size_t>(in.gcount()));
    } else if (const char *v = std::getenv(env)) {
        source = env;
        text = v;
        // A variable that is set but empty counts as no key, not as a bad one.
        if (text.empty()) return out;
    } else {
        return out;
    }
    out.present = true;
    auto key = parse_key_text(text);
    if (!key) {
        out.error = "the " + std::string(label) + " in " + source + " is not " + kKeyFormText;
        return out;
    }
    out.key = *key;
    return out;
}

}  // namespace tessel_tool
