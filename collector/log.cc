#include "log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace nuv::collect {
namespace {

// Process-wide: set once at start by main (before any thread), read by all.
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
// Keeps lines of different threads whole; guards nothing else.
std::mutex g_write;

const char *name(LogLevel l) {
    switch (l) {
        case LogLevel::kError: return "error";
        case LogLevel::kWarn: return "warning";
        case LogLevel::kInfo: return "info";
        case LogLevel::kDebug: return "debug";
    }
    return "?";
}

}  // namespace

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }
bool log_enabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void log(LogLevel level, const std::string &text) {
    if (!log_enabled(level)) return;
    std::lock_guard<std::mutex> g(g_write);
    std::fprintf(stderr, "tessel-collect: %s: %s\n", name(level), text.c_str());
}

}  // namespace nuv::collect
