/*
 * Grants or refuses a client by tokens that grow back with time. The three public calls each take
 * the mutex, bring the client's bucket up to date through refill, and then read or spend from it.
 */
#include "collector/http/rate_limit.h"

#include <algorithm>

namespace nuv::collect::http {

// Call with mutex_ held; the reference points into buckets_.
RateLimiter::Bucket &RateLimiter::refill(const std::string &client) {
    const auto now = std::chrono::steady_clock::now();
    auto it = buckets_.find(client);
    if (it == buckets_.end()) {
        // Keeps the table bounded against clients that come from many addresses.
        if (buckets_.size() >= 10000) buckets_.clear();
        it = buckets_.emplace(client, Bucket{settings_.request_burst, settings_.failure_burst, now}).first;
        return it->second;
    }
    Bucket &b = it->second;
    const double dt = std::chrono::duration<double>(now - b.at).count();
    // An empty bucket at 50 per second holds 5 tokens after 0.1 s, and never more than the burst.
    b.requests = std::min(settings_.request_burst, b.requests + dt * settings_.requests_per_s);
    b.failures = std::min(settings_.failure_burst, b.failures + dt * settings_.failures_per_s);
    b.at = now;
    return b;
}

bool RateLimiter::allow_request(const std::string &client) {
    std::lock_guard lock(mutex_);
    Bucket &b = refill(client);
    if (b.requests < 1) return false;
    b.requests -= 1;
    return true;
}

bool RateLimiter::allow_failure_check(const std::string &client) {
    std::lock_guard lock(mutex_);
    // Only looks; note_failure spends the token.
    return refill(client).failures >= 1;
}

void RateLimiter::note_failure(const std::string &client) {
    std::lock_guard lock(mutex_);
    Bucket &b = refill(client);
    b.failures = std::max(0.0, b.failures - 1);
}

}  // namespace nuv::collect::http
