// Reading a record line: the usual shape is "user id,yyyy-mm-dd hh:mm:ss,state"
// (tabs accepted in place of commas, more fields after the state ignored).
// Anything else is kept only as its raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuv::collect {

struct ParsedLine {
    std::optional<std::string> user_id, punched_at, state;
};

bool is_utf8(std::string_view s);
ParsedLine parse_line(std::string_view raw);
// "yyyy-mm-dd hh:mm:ss" with every part in range (leap years included).
bool valid_timestamp(std::string_view t);
// A terminal-supplied name made safe as one path component: only letters,
// digits, '.', '-', '_' (others become '_'), no leading dot, at most 100 bytes.
std::string safe_component(std::string_view name);

}  // namespace nuv::collect
