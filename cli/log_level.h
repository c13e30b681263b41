// --log-level of both tools: which of the library's (or the simulator's own)
// messages reach standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessel_tool {

// The values are the library's TESSEL_LOG_* levels; a message is shown when
// its level is at most the chosen one.
enum class LogLevel : int32_t { kOff = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

std::optional<LogLevel> parse_log_level(const std::string &text);
const char *log_level_name(int32_t level);
extern const char kLogLevelChoices[];  // "off, error, warning, info, debug"

}  // namespace tessel_tool
