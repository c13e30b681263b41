// The collector's settings: a TOML file and the same settings as flags (the
// flags win). Keys come from files (or NUV_LINK_KEY), never from the command
// line, where every user of the machine could read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuv::collect {

// A terminal the collector links to by itself: by address, or by dev_id
// (the link server finds it). Either may carry a name and a time zone.
struct TerminalSetting {
    std::string address;  // dotted IPv4; empty when given by dev_id
    uint16_t port = 3350;
    uint32_t dev_id = 0;  // 0 when given by address
    std::string name;
    std::string time_zone;  // empty: the site's default
};

struct ClockPolicy {
    bool sync = true;      // set clocks on link and whenever they drift
    int max_drift_s = 30;  // a clock off by more than this is set
    int interval_s = 600;  // how often clocks are checked
};

enum class LogLevel { kError, kWarn, kInfo, kDebug };

// The HTTP API and dashboard ([http] in the file, --http... flags): off
// unless listen or token_file is set.
struct HttpSetting {
    std::string listen;  // "ADDR:PORT"; empty: 127.0.0.1:8080
    std::string token_file, cert_file, key_file;
};

struct Settings {
    std::string db = "sqlite:collect.db";
    std::string server_ip = "0.0.0.0";
    uint16_t port = 5010;
    std::string key_file, agent_key_file;
    std::string key, agent_key;  // upper-case hex text, read from the files
    std::string frames_dir = "frames";
    std::string time_zone = "local";  // "local", "UTC" or "+hh:mm" / "-hh:mm"
    std::vector<TerminalSetting> terminals;
    ClockPolicy clock;
    HttpSetting http;
    LogLevel log_level = LogLevel::kInfo;
    int batch_max = 1000;            // records per transaction at most
    int status_interval_s = 5;       // how often online states are refreshed
    int connect_timeout_ms = 1500;   // one Tessel_connect_dev attempt
};

// Offset from UTC in seconds of a time-zone setting; nullopt when it is not one we read.
// "local" answers the machine's offset at the given time.
std::optional<int> zone_offset(const std::string &zone, int64_t unix_s);

// Reads the TOML file into s; false with a message naming the file, line and setting.
bool load_toml(const std::string &path, Settings &s, std::string &error);
// Checks everything and reads the key files; false with a message naming the setting.
bool finish_settings(Settings &s, std::string &error);
// "192.168.1.20" or "192.168.1.20:3350".
bool parse_address(const std::string &text, TerminalSetting &t, std::string &error);
bool parse_log_level(const std::string &text, LogLevel &out);

}  // namespace nuv::collect
