/*
 * Builds the parts of the HTTP service in order of need, starts the server on them and takes them
 * down again. start reads the token first, so nothing is built when the token file is refused. The
 * Api is made from the site, actions, jobs, auth and limits, and the server from the Api, so
 * destruction has to run the other way.
 */
#include "collector/http/service.h"

#include "collector/http/library_actions.h"
#include "collector/http/store_site.h"

namespace nuv::collect::http {

// Members go in reverse order of declaration, so actions outlives jobs, and site goes last.
struct HttpService::Parts {
    std::unique_ptr<StoreSite> site;
    std::unique_ptr<LibraryActions> actions;
    std::unique_ptr<JobRunner> jobs;
    std::unique_ptr<Auth> auth;
    std::unique_ptr<RateLimiter> limits;
    std::unique_ptr<Api> api;
    std::unique_ptr<HttpServer> server;
};

std::unique_ptr<HttpService> HttpService::start(const HttpOptions &o, const Collector &collector,
                                                const Settings &settings, std::string &error) {
    if (o.token_file.empty()) {
        error = "--http-token-file: the HTTP API needs a token file (a line of at least 16 characters, chmod 600)";
        return nullptr;
    }
    auto token = read_token_file(o.token_file, error);
    if (!token) {
        error = "--http-token-file: " + error;
        return nullptr;
    }
    std::unique_ptr<HttpService> s(new HttpService);
    s->parts_ = std::make_unique<Parts>();
    Parts &p = *s->parts_;
    // An exception from the first three parts becomes an error text instead of leaving start.
    try {
        p.site = std::make_unique<StoreSite>(collector, settings);
        p.actions = std::make_unique<LibraryActions>();
        p.jobs = std::make_unique<JobRunner>(*p.actions);
    } catch (const std::exception &e) {
        error = std::string("HTTP: ") + e.what();
        return nullptr;
    }
    p.auth = std::make_unique<Auth>(*token);
    p.limits = std::make_unique<RateLimiter>(RateSettings{});
    ApiSettings as;
    as.tls = !o.listen.cert_file.empty();
    as.link_counters = link_server_counters;
    p.api = std::make_unique<Api>(*p.site, *p.actions, *p.jobs, *p.auth, *p.limits, as);
    p.server = std::make_unique<HttpServer>(*p.api, o.listen);
    if (!p.server->start(error)) {
        error = "--http: " + error;
        // Dropping s here runs the destructor on a server that did not start.
        return nullptr;
    }
    return s;
}

HttpService::~HttpService() {
    if (!parts_) return;
    // The server first: no request may reach the parts below once they go.
    if (parts_->server) parts_->server->stop();
    parts_->server.reset();
    parts_->api.reset();
    // Goes after api, which was given the jobs, and before actions, which the jobs were given.
    parts_->jobs.reset();
}

uint16_t HttpService::port() const { return parts_->server->port(); }

}  // namespace nuv::collect::http
