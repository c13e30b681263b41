// The collector's HTTP API as a function from request to response, apart
// from the server that carries it (server.h), so that it is tested and
// fuzzed without sockets. Routes: /healthz, the dashboard's pages,
// /api/v1/... (openapi.cc describes them) and /metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collector/http/auth.h"
#include "collector/http/jobs.h"
#include "collector/http/rate_limit.h"
#include "collector/http/site.h"

namespace nuv::collect::http {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string path;    // decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::map<std::string, std::string> headers;             // names in lower case
    std::string body;
    std::string client;  // the peer's address, for rate limits
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct ApiSettings {
    size_t max_json_bytes = 64 * 1024;
    size_t max_upload_bytes = 16 * 1024 * 1024;  // photos, fingerprints, documents, firmware
    size_t max_csv_rows = 100000;
    bool tls = false;  // marks the session cookie Secure
    // The link server's drop counters, in the order of its VANTO_DROP_* codes;
    // empty when they cannot be read.
    std::function<std::vector<uint64_t>()> link_counters;
};

struct WebAsset {
    const char *path;  // "/", "/app.js", ...
    const char *content_type;
    const unsigned char *data;
    size_t size;
};
// The dashboard's files, compiled in from collector/web.
const std::vector<WebAsset> &web_assets();

// The OpenAPI document of /api/v1.
std::string openapi_document();

class Api {
  public:
    Api(SiteData &site, TerminalActions &actions, JobRunner &jobs, Auth &auth, RateLimiter &limits,
        ApiSettings settings);

    // Never throws: a fault inside a handler gives a 500 with its reason.
    Response handle(const Request &req);

    // The largest body any route accepts, for the server's own limit.
    size_t max_body() const;

  private:
    Response route(const Request &req);
    Response page(const Request &req, bool session);
    Response terminals_route(const Request &req, const std::vector<std::string> &parts);
    Response records(const Request &req);
    Response frames(const Request &req, const std::vector<std::string> &parts);
    Response jobs_route(const Request &req, const std::vector<std::string> &parts);
    Response metrics();
    Response action(const Request &req, uint32_t dev_id, const std::vector<std::string> &parts);
    Response upload(const Request &req, uint32_t dev_id, const std::string &kind,
                    std::function<int32_t(const std::string &)> run, bool firmware);
    bool terminal_known(uint32_t dev_id);
    int64_t last_record_id();

    SiteData &site_;
    TerminalActions &actions_;
    JobRunner &jobs_;
    Auth &auth_;
    RateLimiter &limits_;
    const ApiSettings settings_;
    // Responses by class (1xx..5xx), for /metrics; written by every worker.
    std::atomic<uint64_t> responses_[6] = {};
    std::atomic<int64_t> last_id_{0};  // the largest record id seen; only grows
};

}  // namespace nuv::collect::http
