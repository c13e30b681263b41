/*
 * Turns a --log-level word into its level and back through one name table, where the position is
 * the level: "warning" sits at index 2, kWarning.
 */
#include "log_level.h"

namespace tessel_tool {

const char kLogLevelChoices[] = "off, error, warning, info, debug";

namespace {
const char *const kNames[] = {"off", "error", "warning", "info", "debug"};
}

std::optional<LogLevel> parse_log_level(const std::string &text) {
    for (int32_t i = 0; i < 5; ++i)
        if (text == kNames[i]) return static_cast<LogLevel>(i);
    return std::nullopt;
}

const char *log_level_name(int32_t level) { return level >= 0 && level < 5 ? kNames[level] : "message"; }

}  // namespace tessel_tool
