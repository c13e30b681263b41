// A loopback transport for behaviour tests: keeps every message the terminal
// sends and lets the test play the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "terminal/transport.h"
#include "terminal/wire.h"

namespace nuv::sim::test {

class FakeTransport : public Transport {
  public:
    struct Sent {
        int32_t number;
        Bytes message;
    };
    bool send_numbered(int32_t number, const uint8_t *m, size_t n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back({number, Bytes(m, m + n)});
        cv_.notify_all();
        return linked_;
    }
    bool linked() const override { return linked_; }
    void set_linked(bool v) { linked_ = v; }

    // Messages of a type sent so far.
    std::vector<Bytes> of_type(uint8_t type) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Bytes> out;
        for (const auto &s : sent_)
            if (!s.message.empty() && s.message[0] == type) out.push_back(s.message);
        return out;
    }
    // Waits (bounded) until at least n messages of the type were sent.
    std::vector<Bytes> wait_type(uint8_t type, size_t n, int ms = 2000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            size_t have = 0;
            for (const auto &s : sent_)
                if (!s.message.empty() && s.message[0] == type) ++have;
            if (have >= n || cv_.wait_until(lock, until) == std::cv_status::timeout) break;
        }
        lock.unlock();
        return of_type(type);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
    std::atomic<bool> linked_{true};
};

// Polls pred for up to ms milliseconds.
inline bool eventually(const std::function<bool()> &pred, int ms = 2000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace nuv::sim::test
