// The one key form both tools accept, and where they take keys from. Shared
// by tessel and tessel-sim so a key that works for one works for the other,
// with the same wording when it does not.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tessel_tool {

using KeyBytes = std::array<uint8_t, 16>;

// 32 hexadecimal digits, either case, with optional white space (a line end)
// before and after; nothing else.
std::optional<KeyBytes> parse_key_text(const std::string &text);
// The 32 upper-case digits of a key.
std::string key_hex(const KeyBytes &key);

// What the accepted form is, for error messages and --help.
extern const char kKeyFormText[];

struct KeyLoad {
    bool present = false;  // a key was given (in the file or the variable)
    KeyBytes key{};
    std::string error;     // set when a given key is unusable
};

// The key from `file` when one is named, else from the environment variable
// `env`. label names the key in messages ("link key", "agent key").
KeyLoad load_key(const std::string &file, const char *env, const char *label);

}  // namespace tessel_tool
