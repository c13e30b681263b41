// Reading the JSON bodies of actions strictly: an object, only known fields,
// each of its own type; every refusal names the field.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace nuv::collect::http {

bool parse_object(const std::string &text, nlohmann::json &out, std::string &problem);
bool only_fields(const nlohmann::json &obj, std::initializer_list<const char *> known, std::string &problem);
// Absent and not required: out is left as it was.
bool get_bool(const nlohmann::json &obj, const char *name, bool required, bool &out, std::string &problem);
bool get_string(const nlohmann::json &obj, const char *name, bool required, size_t max_len, std::string &out,
                std::string &problem);
// "yyyy-mm-dd hh:mm:ss" with every field in its range (the day in its month).
bool valid_datetime(const std::string &text);

}  // namespace nuv::collect::http
