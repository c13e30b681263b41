// Printing results as text for people or as one JSON object per line for
// programs (--json).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tessel_cli {

// One result: ordered fields, each a string or a number.
class Record {
public:
    Record &str(const std::string &key, const std::string &value);
    Record &num(const std::string &key, int64_t value);
    Record &flag(const std::string &key, bool value);
    std::string json() const;
    std::string text() const;  // "key: value" lines

private:
    struct Field {
        std::string key;
        std::string value;
        bool quoted;
    };
    std::vector<Field> fields_;
};

std::string json_escape(const std::string &s);

class Output {
public:
    explicit Output(bool json) : json_(json) {}
    bool json() const { return json_; }
    // A record: JSON on one line, or its text lines.
    void emit(const Record &r) const;
    // A line for people only (nothing in JSON mode).
    void note(const std::string &line) const;

private:
    bool json_;
};

}  // namespace tessel_cli
