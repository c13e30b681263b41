/*
 * Builds a checked Settings from a TOML file, an environment variable and key files. load_toml
 * overwrites only what the file mentions and checks types and ranges; finish_settings has to run
 * after every source is merged, since it judges the final values and loads the keys. The small
 * parsers for addresses, log levels and zones serve other callers as well. Failures come back as
 * false or nullopt, mostly with a message naming the setting, and a Settings may be partly changed
 * by then.
 */
#include "settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace nuv::collect {
namespace {

// Whitespace is dropped and letters are raised to upper case, so a file with "1a 2b" and a newline
// yields "1A2B". out is written only on success.
bool read_key(const std::string &path, const char *setting, std::string &out, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = std::string(setting) + ": cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text;
    for (char c : ss.str())
        if (!std::isspace(static_cast<unsigned char>(c))) text.push_back(static_cast<char>(std::toupper(c)));
    if (text.empty() || text.size() > 32 || text.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        error = std::string(setting) + ": " + path + " must hold 1 to 32 hexadecimal digits";
        return false;
    }
    out = text;
    return true;
}

// inet_pton wants all four decimal parts, so host names and short forms such as "10.1" are
// refused.
bool valid_ipv4(const std::string &s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string where(const toml::node &n, const std::string &path) {
    return path + ":" + std::to_string(n.source().begin.line);
}

}  // namespace

// The moment matters only for "local", whose offset can change with daylight saving time; the
// other forms give the same result for every unix_s. An unknown spelling gives nullopt.
std::optional<int> zone_offset(const std::string &zone, int64_t unix_s) {
    if (zone == "local") {
        std::time_t t = static_cast<std::time_t>(unix_s);
        std::tm tm{};
        localtime_r(&t, &tm);
        // tm_gmtoff is in seconds east of UTC, the same sign as the fixed zones below.
        return static_cast<int>(tm.tm_gmtoff);
    }
    if (zone == "UTC" || zone == "utc" || zone == "Z") return 0;
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && std::isdigit(zone[1]) &&
        std::isdigit(zone[2]) && std::isdigit(zone[4]) && std::isdigit(zone[5])) {
        int h = (zone[1] - '0') * 10 + zone[2] - '0', m = (zone[4] - '0') * 10 + zone[5] - '0';
        if (h > 14 || m > 59) return std::nullopt;
        // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
        int off = h * 3600 + m * 60;
        return zone[0] == '-' ? -off : off;
    }
    return std::nullopt;
}

// Without a colon the port in t is left as it was. The address is set last, but a good port may
// already be stored when a bad address fails the call.
bool parse_address(const std::string &text, TerminalSetting &t, std::string &error) {
    std::string ip = text;
    auto colon = text.find(':');
    if (colon != std::string::npos) {
        ip = text.substr(0, colon);
        std::string port = text.substr(colon + 1);
        char *end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // Text after the digits leaves *end non-zero, so "5010x" is refused. A number too large
        // for strtol is clamped and then fails the range test.
        if (port.empty() || *end || p < 1 || p > 65535) {
            error = "not a port: " + port;
            return false;
        }
        t.port = static_cast<uint16_t>(p);
    }
    if (!valid_ipv4(ip)) {
        error = "not an IPv4 address: " + ip;
        return false;
    }
    t.address = ip;
    return true;
}

// out stays unchanged when the word is not known.
bool parse_log_level(const std::string &text, LogLevel &out) {
    if (text == "error") out = LogLevel::kError;
    else if (text == "warn" || text == "warning") out = LogLevel::kWarn;
    else if (text == "info") out = LogLevel::kInfo;
    else if (text == "debug") out = LogLevel::kDebug;
    else return false;
    return true;
}

// Settings the file leaves out keep their present values, and its terminals are appended to those
// already in s.
bool load_toml(const std::string &path, Settings &s, std::string &error) {
    toml::table t;
    try {
        t = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        std::ostringstream m;
        m << path << ":" << e.source().begin.line << ": " << e.description();
        error = m.str();
        return false;
    }
    static const char *const kKnown[] = {"db",       "server_ip", "port",     "key_file", "agent_key_file",
                                         "frames",   "time_zone", "log_level", "clock",   "terminal",
                                         "batch_max", "status_interval", "http"};
    // An unknown name is an error, because a misspelt setting would otherwise be dropped silently
    // and its default used.
    for (auto &&[k, v] : t) {
        bool known = false;
        for (const char *n : kKnown) known |= k.str() == n;
        if (!known) {
            error = where(v, path) + ": unknown setting '" + std::string(k.str()) + "'";
            if (k.str() == "key" || k.str() == "agent_key") error += " (keys go in a file: key_file, agent_key_file)";
            return false;
        }
    }
    // A missing name counts as success and leaves out alone, so defaults survive.
    auto text = [&](const char *name, std::string &out) {
        if (auto n = t.get(name)) {
            auto v = n->value<std::string>();
            if (!n->is_string() || !v) {
                error = where(*n, path) + ": " + name + " wants a text";
                return false;
            }
            out = *v;
        }
        return true;
    };
    auto integer = [&](const toml::table &tab, const char *name, int64_t lo, int64_t hi, auto &out) {
        if (auto n = tab.get(name)) {
            auto v = n->value<int64_t>();
            // value<int64_t>() also converts booleans and floats without a fraction, so the node's
            // own type is asked as well: 5010.0 is refused.
            if (!n->is_integer() || !v || *v < lo || *v > hi) {
                error = where(*n, path) + ": " + name + " wants a whole number " + std::to_string(lo) + ".." +
                        std::to_string(hi);
                return false;
            }
            // The cast is lossless only if lo..hi fits the type of out, as 1..65535 does for a
            // uint16_t port.
            out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
        }
        return true;
    };
    std::string level;
    // The chain stops at the first failure, so error describes that one. The log level goes into a
    // local text because it still has to be translated.
    if (!text("db", s.db) || !text("server_ip", s.server_ip) || !text("key_file", s.key_file) ||
        !text("agent_key_file", s.agent_key_file) || !text("frames", s.frames_dir) ||
        !text("time_zone", s.time_zone) || !text("log_level", level) || !integer(t, "port", 1, 65535, s.port) ||
        !integer(t, "batch_max", 1, 100000, s.batch_max) ||
        !integer(t, "status_interval", 1, 3600, s.status_interval_s))
        return false;
    if (!level.empty() && !parse_log_level(level, s.log_level)) {
        error = path + ": log_level wants error, warn, info or debug";
        return false;
    }
    if (auto n = t.get("clock")) {
        auto *c = n->as_table();
        if (!c) {
            error = where(*n, path) + ": clock wants a table ([clock])";
            return false;
        }
        if (auto sn = c->get("sync")) {
            auto v = sn->value<bool>();
            // value<bool>() would take an integer too; only a real true or false is accepted.
            if (!sn->is_boolean() || !v) {
                error = where(*sn, path) + ": clock.sync wants true or false";
                return false;
            }
            s.clock.sync = *v;
        }
        if (!integer(*c, "max_drift", 1, 86400, s.clock.max_drift_s) ||
            !integer(*c, "interval", 10, 86400, s.clock.interval_s))
            return false;
    }
    if (auto n = t.get("http")) {
        auto *h = n->as_table();
        if (!h) {
            error = where(*n, path) + ": http wants a table ([http])";
            return false;
        }
        // Serves both as the list of known names and as the map to where each value goes.
        const std::pair<const char *, std::string *> fields[] = {{"listen", &s.http.listen},
                                                                 {"token_file", &s.http.token_file},
                                                                 {"cert", &s.http.cert_file},
                                                                 {"key", &s.http.key_file}};
        for (auto &&[k, v] : *h) {
            std::string *out = nullptr;
            for (const auto &f : fields)
                if (k.str() == f.first) out = f.second;
            if (!out) {
                error = where(v, path) + ": unknown http setting '" + std::string(k.str()) + "'";
                return false;
            }
            // Must come before the value is dereferenced below, which relies on the node being a
            // text.
            if (!v.is_string()) {
                error = where(v, path) + ": http." + std::string(k.str()) + " wants a text";
                return false;
            }
            *out = *v.value<std::string>();
        }
    }
    if (auto n = t.get("terminal")) {
        auto *arr = n->as_array();
        if (!arr) {
            error = where(*n, path) + ": terminal wants a list of tables ([[terminal]])";
            return false;
        }
        for (auto &&e : *arr) {
            auto *tab = e.as_table();
            if (!tab) {
                error = where(e, path) + ": each terminal is a table ([[terminal]])";
                return false;
            }
            TerminalSetting ts;
            // Names are checked before values, so a misspelt setting is reported even if the entry
            // has other mistakes.
            for (auto &&[k, v] : *tab) {
                if (k.str() != "address" && k.str() != "port" && k.str() != "dev_id" && k.str() != "name" &&
                    k.str() != "time_zone") {
                    error = where(v, path) + ": unknown terminal setting '" + std::string(k.str()) + "'";
                    return false;
                }
            }
            if (auto a = tab->get("address")) {
                auto v = a->value<std::string>();
                if (!v || !valid_ipv4(*v)) {
                    error = where(*a, path) + ": terminal.address wants a dotted IPv4 address";
                    return false;
                }
                ts.address = *v;
            }
            if (!integer(*tab, "port", 1, 65535, ts.port) || !integer(*tab, "dev_id", 1, 0x7FFFFFFF, ts.dev_id))
                return false;
            if (auto a = tab->get("name")) ts.name = a->value<std::string>().value_or("");
            // A zone that is not a text becomes "?", which zone_offset does not know, so
            // finish_settings reports it later.
            if (auto a = tab->get("time_zone")) ts.time_zone = a->value<std::string>().value_or("?");
            // Zero can stand for "not given" because the range above starts at 1.
            if (ts.address.empty() && ts.dev_id == 0) {
                error = where(e, path) + ": a terminal needs an address or a dev_id";
                return false;
            }
            s.terminals.push_back(ts);
        }
    }
    return true;
}

// Stops at the first problem found. The keys come last, so no key file is opened while another
// setting is wrong.
bool finish_settings(Settings &s, std::string &error) {
    if (s.db.empty()) {
        error = "db: empty (use sqlite:PATH or postgresql://...)";
        return false;
    }
    if (!valid_ipv4(s.server_ip)) {
        error = "server_ip: not an IPv4 address: " + s.server_ip;
        return false;
    }
    if (s.port == 0) {
        error = "port: wants 1..65535";
        return false;
    }
    if (s.frames_dir.empty()) {
        error = "frames: empty";
        return false;
    }
    // The moment passed is irrelevant here: only whether the zone's spelling is known counts.
    if (!zone_offset(s.time_zone, 0)) {
        error = "time_zone: '" + s.time_zone + "' (use local, UTC or +hh:mm / -hh:mm)";
        return false;
    }
    for (const TerminalSetting &t : s.terminals) {
        // An empty zone is allowed and means the site default.
        if (!t.time_zone.empty() && !zone_offset(t.time_zone, 0)) {
            error = "terminal " + (t.address.empty() ? std::to_string(t.dev_id) : t.address) + ": time_zone: '" +
                    t.time_zone + "' (use local, UTC or +hh:mm / -hh:mm)";
            return false;
        }
    }
    // A key file wins over the environment: if it is set but cannot be used, the call fails and
    // NUV_LINK_KEY is not tried.
    if (!s.key_file.empty()) {
        if (!read_key(s.key_file, "key_file", s.key, error)) return false;
    } else if (const char *k = std::getenv("NUV_LINK_KEY"); k && *k) {
        std::string text;
        // Letters are raised as for a key file, but whitespace is kept here, so a value with a
        // space in it is refused.
        for (const char *p = k; *p; ++p) text.push_back(static_cast<char>(std::toupper(*p)));
        if (text.size() > 32 || text.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
            error = "NUV_LINK_KEY: must hold 1 to 32 hexadecimal digits";
            return false;
        }
        s.key = text;
    } else {
        error = "key_file: no link key (set key_file, --key-file, or NUV_LINK_KEY)";
        return false;
    }
    // The agent key is optional: without a file s.agent_key is left as it is.
    if (!s.agent_key_file.empty() && !read_key(s.agent_key_file, "agent_key_file", s.agent_key, error)) return false;
    return true;
}

}  // namespace nuv::collect
