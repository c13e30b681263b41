// Request rate limits per client address: a token bucket for all requests
// and a smaller one for failed logins, so that guessing the token is slow
// and one client cannot keep the server busy for the others.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace nuv::collect::http {

struct RateSettings {
    double requests_per_s = 50;
    double request_burst = 200;
    double failures_per_s = 0.5;  // failed authentications
    double failure_burst = 10;
};

class RateLimiter {
  public:
    explicit RateLimiter(RateSettings s) : settings_(s) {}
    // False when the client is over its request rate.
    bool allow_request(const std::string &client);
    // False when the client has used up its failed authentications.
    bool allow_failure_check(const std::string &client);
    void note_failure(const std::string &client);

  private:
    struct Bucket {
        double requests = 0, failures = 0;  // tokens left
        std::chrono::steady_clock::time_point at;
    };
    Bucket &refill(const std::string &client);

    const RateSettings settings_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;  // guarded by mutex_
};

}  // namespace nuv::collect::http
