#include "terminal/ticker.h"

#include <algorithm>

namespace nuv::sim {

Ticker::Ticker(std::chrono::milliseconds period, std::chrono::milliseconds fast_period)
    : period_(period), fast_period_(std::min(fast_period, period)), thread_([this] { run(); }) {}

Ticker::~Ticker() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

uint64_t Ticker::add(std::function<bool()> work) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t id = next_id_++;
    entries_.push_back(std::make_shared<Entry>(Entry{id, std::move(work)}));
    return id;
}

void Ticker::remove(uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase_if(entries_, [&](const std::shared_ptr<Entry> &e) { return e->id == id; });
    changed_.wait(lock, [&] { return current_ != id; });
}

void Ticker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        // Walked by position with the lock let go for each work: an entry
        // removed meanwhile shifts the rest, so one may miss this turn (never
        // run twice in it), which a periodic tick does not mind.
        bool hurry = false;
        for (size_t i = 0; i < entries_.size() && !stopping_; ++i) {
            std::shared_ptr<Entry> entry = entries_[i];
            current_ = entry->id;
            lock.unlock();
            if (entry->work()) hurry = true;
            lock.lock();
            current_ = 0;
            changed_.notify_all();
        }
        next += hurry ? fast_period_ : period_;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // fell behind: no burst of turns to catch up
        changed_.wait_until(lock, next, [&] { return stopping_; });
    }
}

}  // namespace nuv::sim
