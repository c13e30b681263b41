#include "output.h"

namespace tessel_cli {

std::string json_escape(const std::string &s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Terminal texts are narrow bytes of unknown code page: ASCII
                // passes, everything else is escaped (as Latin-1) so the JSON stays valid.
                if (c < 0x20 || c >= 0x80) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

Record &Record::str(const std::string &key, const std::string &value) {
    fields_.push_back({key, value, true});
    return *this;
}
Record &Record::num(const std::string &key, int64_t value) {
    fields_.push_back({key, std::to_string(value), false});
    return *this;
}
Record &Record::flag(const std::string &key, bool value) {
    fields_.push_back({key, value ? "true" : "false", false});
    return *this;
}

std::string Record::json() const {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) out += ",";
        out += "\"" + json_escape(fields_[i].key) + "\":";
        out += fields_[i].quoted ? "\"" + json_escape(fields_[i].value) + "\"" : fields_[i].value;
    }
    return out + "}";
}

std::string Record::text() const {
    std::string out;
    for (const auto &f : fields_) out += f.key + ": " + f.value + "\n";
    return out;
}

void Output::emit(const Record &r) const {
    if (json_) {
        std::printf("%s\n", r.json().c_str());
    } else {
        std::printf("%s", r.text().c_str());
    }
    std::fflush(stdout);
}

void Output::note(const std::string &line) const {
    if (json_) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace tessel_cli
