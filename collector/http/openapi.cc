// The OpenAPI 3.0 description of /api/v1, built once.
#include <nlohmann/json.hpp>

#include "collector/http/api.h"

namespace nuv::collect::http {

namespace {

using nlohmann::json;

// A path parameter comes out required whatever the caller passed, as OpenAPI demands; a query
// parameter follows the argument, false by default. in is a pointer, so it is wrapped in a
// std::string to compare its text.
json param(const char *name, const char *in, const char *type, const char *description, bool required = false) {
    return {{"name", name},
            {"in", in},
            {"required", required || std::string(in) == "path"},
            {"description", description},
            {"schema", {{"type", type}}}};
}

json answer(const char *description) {
    return {{"description", description},
            {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}};
}

// The refusals that action and upload have in common. Each call returns a new object, so a caller
// can add its own codes to it.
json errors() {
    json e = json::object();
    // Each code points at the one shared Error response. The double braces make an object;
    // {"$ref", "..."} alone would become an array of two strings.
    for (const char *code : {"400", "401", "404", "409", "413", "415", "422", "429", "504"})
        e[code] = {{"$ref", "#/components/responses/Error"}};
    return e;
}

// Builds a whole path item with post as its one method. Success is a 200, for work the terminal
// has done, where upload describes a 202.
json action(const char *summary, json body, json params) {
    json responses = errors();
    responses["200"] = answer("done by the terminal");
    json op = {{"summary", summary}, {"parameters", params}, {"responses", responses}};
    // Deletes pass nullptr, and the key is then left out instead of written as null.
    if (!body.is_null()) op["requestBody"] = body;
    return {{"post", op}};
}

// For raw bytes that become a job: the body is binary and required, and the outcome is read from
// the job afterwards.
json upload(const char *summary, json params) {
    json responses = errors();
    responses["202"] = answer("a job; follow it at /api/v1/jobs/{id}");
    responses["503"] = {{"$ref", "#/components/responses/Error"}};
    return {{"post",
             {{"summary", summary},
              {"parameters", params},
              {"requestBody",
               {{"required", true},
                {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}}},
              {"responses", responses}}}};
}

// One list steers two settings. With {"locked"} the schema names that field and the body itself is
// required; with an empty array, as for the clock, the body may be absent.
json json_body(json properties, json required) {
    json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", properties}};
    // OpenAPI 3.0 does not allow an empty required list, so the key is left out.
    if (!required.empty()) schema["required"] = required;
    json content = json::object();
    content["application/json"]["schema"] = schema;
    return {{"required", !required.empty()}, {"content", content}};
}

// Path keys are relative to the server URL, so /terminals means /api/v1/terminals. Each {name} in
// a key needs a path parameter of the same name in the operation. The references to Error resolve
// to the components entry at the end, so the two must be renamed together.
json build() {
    const json dev = param("dev_id", "path", "integer", "the terminal");
    // Ranges such as this one stand in the description only, as param writes just a type into the
    // schema.
    const json user = param("user_id", "path", "integer", "the user, 1 to 2147483647");
    const json finger = param("finger", "path", "integer", "finger index, 0 to 9");
    json get_ok = {{"200", answer("ok")}, {"401", {{"$ref", "#/components/responses/Error"}}}};
    json paths;
    paths["/terminals"] = {{"get", {{"summary", "Every known terminal: online, last seen, records, firmware, clock drift"},
                                    {"responses", get_ok}}}};
    paths["/terminals/{dev_id}"] = {{"get", {{"summary", "One terminal"}, {"parameters", {dev}}, {"responses", get_ok}}}};
    paths["/records"] = {
        {"get",
         {{"summary", "Stored records, oldest first, a page at a time; format=csv gives every match as CSV"},
          {"parameters",
           {param("dev_id", "query", "integer", "only this terminal"),
            param("user", "query", "string", "only this user id"),
            param("from", "query", "string", "punched at or after, yyyy-mm-dd[ hh:mm:ss]"),
            param("to", "query", "string", "punched before, yyyy-mm-dd[ hh:mm:ss]"),
            param("after", "query", "string", "the cursor: 'next' of the previous page"),
            param("limit", "query", "integer", "1 to 1000, default 100"),
            param("format", "query", "string", "json (default) or csv"),
            param("latest", "query", "integer", "only the last 1 to 1000 records stored (alone)")}},
          {"responses", get_ok}}}};
    paths["/frames"] = {{"get",
                         {{"summary", "Stored frames, oldest first, with the URL of each image"},
                          {"parameters",
                           {param("dev_id", "query", "integer", "only this terminal"),
                            param("after", "query", "string", "the cursor"),
                            param("limit", "query", "integer", "1 to 500, default 50")}},
                          {"responses", get_ok}}}};
    // Has its own responses instead of get_ok, because a 200 here is an image and not a JSON
    // object.
    paths["/frames/{dev_id}/{folder}/{file}"] = {
        {"get",
         {{"summary", "A frame's image"},
          {"parameters", {dev, param("folder", "path", "string", "as in the frame's url"),
                          param("file", "path", "string", "as in the frame's url")}},
          {"responses", {{"200", {{"description", "the image"}}}, {"404", {{"$ref", "#/components/responses/Error"}}}}}}}};
    paths["/terminals/{dev_id}/lock"] =
        action("Lock (true) or unlock (false) the door", json_body({{"locked", {{"type", "boolean"}}}}, {"locked"}), {dev});
    // The example passes valid_datetime: 19 characters, a year from 2000 to 2063 and a real day.
    paths["/terminals/{dev_id}/clock"] =
        action("Set the terminal's clock; without 'time', to the collector's local time",
               json_body({{"time", {{"type", "string"}, {"example", "2026-12-24 08:00:00"}}}}, json::array()), {dev});
    paths["/terminals/{dev_id}/command"] =
        action("A command; with answer (default) the terminal's number and text come back",
               json_body({{"command", {{"type", "string"}, {"maxLength", 1000}}}, {"answer", {{"type", "boolean"}}}},
                         {"command"}),
               {dev});
    paths["/terminals/{dev_id}/users/{user_id}/photo"] = upload("Push a user's photo", {dev, user});
    // Deletion is a POST to a path of its own, as action knows no other method.
    paths["/terminals/{dev_id}/users/{user_id}/photo/delete"] = action("Delete a user's photo", nullptr, {dev, user});
    paths["/terminals/{dev_id}/users/{user_id}/fingers/{finger}"] =
        upload("Push a fingerprint template", {dev, user, finger});
    paths["/terminals/{dev_id}/users/{user_id}/fingers/{finger}/delete"] =
        action("Delete a fingerprint template", nullptr, {dev, user, finger});
    paths["/terminals/{dev_id}/documents/{kind}"] =
        upload("Push a document: attendance, rules, notes or access",
               {dev, param("kind", "path", "string", "attendance, rules, notes or access")});
    // upload fills in post; get is then added to the same item, since one path key holds both
    // methods.
    json fw = upload("Start a firmware update; the terminal pulls the image", {dev});
    fw["get"] = {{"summary", "Progress of the last firmware update"}, {"parameters", {dev}}, {"responses", get_ok}};
    paths["/terminals/{dev_id}/firmware"] = fw;
    paths["/jobs"] = {{"get", {{"summary", "Recent uploads and updates with their progress"}, {"responses", get_ok}}}};
    paths["/jobs/{id}"] = {{"get",
                            {{"summary", "One upload: state running, done or failed; bytes and done"},
                             {"parameters", {param("id", "path", "integer", "the job")}},
                             {"responses", get_ok}}}};
    paths["/session"] = {{"post", {{"summary", "Open a browser session for the dashboard's pages (a cookie)"},
                                   {"responses", {{"204", {{"description", "opened"}}}}}}}};
    // No operation sets security itself, so this entry covers them all. Its name, token, must
    // match the one under securitySchemes; the empty array is the list of scopes.
    return {{"openapi", "3.0.3"},
            {"info", {{"title", "tessel-collect"}, {"version", "1"},
                      {"description", "Terminals, records, frames and actions of a tessel-collect site. "
                                      "Every call needs Authorization: Bearer <token>; actions are POST only."}}},
            {"servers", {{{"url", "/api/v1"}}}},
            {"security", {{{"token", json::array()}}}},
            {"components",
             {{"securitySchemes", {{"token", {{"type", "http"}, {"scheme", "bearer"}}}}},
              {"responses",
               {{"Error",
                 {{"description", "refused; 'error' says why"},
                  {"content",
                   {{"application/json",
                     {{"schema", {{"type", "object"}, {"properties", {{"error", {{"type", "string"}}}}}}}}}}}}}}}}},
            {"paths", paths}};
}

}  // namespace

std::string openapi_document() {
    // Built on the first call, once even if several threads meet here; later calls copy the
    // finished text.
    static const std::string doc = build().dump(1);
    return doc;
}

}  // namespace nuv::collect::http
