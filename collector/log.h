// Levelled log lines on standard error: "tessel-collect: level: text".
#pragma once

#include <string>

#include "settings.h"

namespace nuv::collect {

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void log(LogLevel level, const std::string &text);

}  // namespace nuv::collect
