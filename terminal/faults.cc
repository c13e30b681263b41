/*
 * Reads the fault settings and puts messages through them. pass() draws a message's fate under the
 * mutex, then delivers it on the caller's thread or queues its copies for run(), which delivers
 * them when due. The delivery functions can therefore be called from two threads at once, and an
 * undelayed message can overtake queued ones. Each direction and the check-byte fault have their
 * own generator, so traffic one way does not shift the decisions for the other.
 */
#include "terminal/faults.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace nuv::sim {

namespace {

// Text after the number is refused, as in "0.1x". The range test is a negated one so that NaN,
// which fails both comparisons, is refused too.
bool parse_probability(const std::string &value, double &out) {
    char *end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != 0 || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

bool parse_int(const std::string &value, long long min, long long max, long long &out) {
    char *end = nullptr;
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != 0 || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

// Settings not named keep their values, a repeated name takes its last value and empty items are
// skipped. Items apply as they are read, so those before a bad one have already taken effect when
// this fails.
bool FaultConfig::parse(const std::string &text, std::string &error) {
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? text.size() : comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "fault \"" + item + "\" has no value (want name=value)";
            return false;
        }
        std::string name = item.substr(0, eq), value = item.substr(eq + 1);
        long long n = 0;
        bool ok = true;
        if (name == "loss") {
            ok = parse_probability(value, loss);
        } else if (name == "dup" || name == "duplicate") {
            ok = parse_probability(value, duplicate);
        } else if (name == "reorder") {
            ok = parse_probability(value, reorder);
        } else if (name == "badcheck") {
            ok = parse_probability(value, bad_check);
        } else if (name == "delay") {
            ok = parse_int(value, 0, 10000, n);
            delay_ms = static_cast<int>(n);
        } else if (name == "stall") {
            ok = parse_int(value, -1, 1000000, n);
            stall_after_windows = static_cast<int>(n);
        } else if (name == "seed") {
            ok = parse_int(value, 0, INT64_MAX, n);
            seed = static_cast<uint64_t>(n);
        } else {
            error = "unknown fault \"" + name + "\" (loss, dup, reorder, delay, stall, badcheck, seed)";
            return false;
        }
        if (!ok) {
            error = "bad value \"" + value + "\" for fault " + name;
            return false;
        }
    }
    return true;
}

std::string FaultConfig::describe() const {
    char text[200];
    std::snprintf(text, sizeof text, "loss=%g,dup=%g,reorder=%g,delay=%d,stall=%d,badcheck=%g,seed=%llu",
                  loss, duplicate, reorder, delay_ms, stall_after_windows, bad_check,
                  static_cast<unsigned long long>(seed));
    return text;
}

FaultInjector::FaultInjector(const FaultConfig &config, Deliver outbound, Deliver inbound)
    : config_(config),
      outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      rng_out_(config.seed * 3 + 1),
      rng_in_(config.seed * 5 + 2),
      rng_behaviour_(config.seed * 7 + 3) {
    // pass() uses the same test to bypass the queue, so nothing is queued without a thread to
    // empty it.
    if (config_.transport_faults()) thread_ = std::thread([this] { run(); });
}

// Messages still queued are discarded. join() waits for a delivery in progress, so the injector
// must not be destroyed from a delivery on its own thread.
FaultInjector::~FaultInjector() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int64_t FaultInjector::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool FaultInjector::corrupt_check() {
    if (config_.bad_check <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool corrupt = std::uniform_real_distribution<double>(0, 1)(rng_behaviour_) < config_.bad_check;
    if (corrupt) ++counts_.bad_checks;
    return corrupt;
}

uint64_t FaultInjector::dropped(bool outbound) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outbound ? dropped_out_ : dropped_in_;
}

// A message that run() has already taken off the queue is still delivered.
void FaultInjector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!queue_.empty()) queue_.pop();
}

FaultInjector::Counts FaultInjector::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void FaultInjector::pass(bool outbound, int32_t number, Bytes message) {
    const Deliver &deliver = outbound ? outbound_ : inbound_;
    if (!config_.transport_faults()) {
        deliver(number, message);
        return;
    }
    int copies = 1;
    int64_t delays[2] = {0, 0};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::mt19937_64 &rng = outbound ? rng_out_ : rng_in_;
        std::uniform_real_distribution<double> chance(0, 1);
        ++counts_.passed;
        // The order of the draws is part of what a seed replays: loss, duplication, then delay and
        // reordering for each copy. Adding or moving a draw changes the decisions that follow it.
        if (chance(rng) < config_.loss) {
            ++(outbound ? dropped_out_ : dropped_in_);
            ++counts_.dropped;
            return;
        }
        if (chance(rng) < config_.duplicate) {
            copies = 2;
            ++counts_.duplicated;
        }
        for (int i = 0; i < copies; ++i) {
            int64_t d =
                config_.delay_ms > 0 ? std::uniform_int_distribution<int>(0, config_.delay_ms)(rng) : 0;
            if (chance(rng) < config_.reorder) {
                // With delay_ms at 20, a drawn delay of 12 and a hold of 30 make the copy 42 ms
                // late.
                d += std::uniform_int_distribution<int>(5, 40)(rng);
                ++counts_.reordered;
            }
            if (d > 0) ++counts_.delayed;
            delays[i] = d;
        }
        // If one copy has to wait, both are queued: delays of 0 and 25 make one due now and the
        // other 25 ms later. Setting copies to 0 then means "queued", as a lost message has
        // returned above.
        if (delays[0] > 0 || (copies == 2 && delays[1] > 0)) {
            int64_t now = now_ms();
            for (int i = 0; i < copies; ++i)
                queue_.push(Item{now + delays[i], order_++, outbound, number, message});
            copies = 0;
        }
    }
    if (copies == 0) {
        wake_.notify_all();
        return;
    }
    for (int i = 0; i < copies; ++i) deliver(number, message);
}

// Sleeps until the earliest item is due and looks at the queue afresh after each wake-up, since a
// new item may be due sooner or clear() may have emptied it.
void FaultInjector::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        int64_t wait = queue_.top().due_ms - now_ms();
        if (wait > 0) {
            wake_.wait_for(lock, std::chrono::milliseconds(wait));
            continue;
        }
        Item item = queue_.top();
        queue_.pop();
        // A delivery may call send() or receive(), which lock this same mutex and would deadlock
        // if it were still held.
        lock.unlock();
        (item.outbound ? outbound_ : inbound_)(item.number, item.message);
        lock.lock();
    }
}

}  // namespace nuv::sim
