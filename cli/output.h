// Results for people (text, tables) or for programs (--json, one JSON value
// on standard output per run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel_cli {

// Fields keep the order they were added in, so output is stable.
using Json = nlohmann::ordered_json;

// Terminal texts are bytes of no stated encoding. Valid UTF-8 goes into JSON
// as it is; other text gets U+FFFD for each byte that is not part of a valid
// UTF-8 sequence, and the exact bytes go beside it as hex in "<key>_hex", so
// nothing is lost and the JSON stays valid.
void put_text(Json &object, const std::string &key, const std::string &bytes);
bool valid_utf8(const std::string &bytes);

// A fixed-width table for people: headers, then rows of cells.
std::string table(const std::vector<std::string> &headers, const std::vector<std::vector<std::string>> &rows);

class Output {
public:
    explicit Output(bool json = false) : json_(json) {}
    bool json() const { return json_; }
    // One result: {"ok":true,...} in JSON; in text, `text` when given, else
    // the fields as aligned "key: value" lines.
    void result(const Json &fields, const std::string &text = {}) const;
    // A list: one JSON array (empty: []); in text, `text` as it is.
    void list(const std::vector<Json> &items, const std::string &text) const;
    // One JSON value on a line of its own (a stream with no end: records --follow).
    void stream_item(const Json &item) const;
    // A line for people only, on standard output (nothing in JSON mode).
    void note(const std::string &line) const;
    // The one error shape. In JSON mode on standard output only (with what was
    // done before the failure under "partial" when given); else one line on
    // standard error.
    void error(int exit_status, const char *kind, const std::string &message, const Json &result = nullptr,
               const std::vector<Json> *partial = nullptr) const;

private:
    bool json_;
};

std::string json_dump(const Json &j);

}  // namespace tessel_cli
