// One thread that runs the periodic work (resends, pushes, status) of many
// virtual terminals, in place of a thread each: tessel-sim with thousands of
// terminals would otherwise wake thousands of threads every period.
//
//   nuv::sim::Ticker ticker(std::chrono::milliseconds(10));  // outlives its users
//   uint64_t id = ticker.add([&] { return behaviour_tick(); });  // true: a transfer runs
//   ...
//   ticker.remove(id);  // returns once that work runs no more
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nuv::sim {

class Ticker {
  public:
    // A turn comes every period, or every fast_period while some work said
    // it is in a hurry (a transfer's resend may be due a few milliseconds
    // after its window).
    explicit Ticker(std::chrono::milliseconds period,
                    std::chrono::milliseconds fast_period = std::chrono::milliseconds(1));
    ~Ticker();
    Ticker(const Ticker &) = delete;
    Ticker &operator=(const Ticker &) = delete;

    // work runs on the ticker's thread once a turn until removed and returns
    // true when it wants the next turn soon; one work's turn delays the
    // others', so it must not block.
    uint64_t add(std::function<bool()> work);
    // Never from inside a work.
    void remove(uint64_t id);

  private:
    struct Entry {
        uint64_t id;
        std::function<bool()> work;
    };
    void run();

    const std::chrono::milliseconds period_, fast_period_;
    // Guarded by mutex_, never held while a work runs.
    std::mutex mutex_;
    std::condition_variable changed_;  // current_ moved on, or stopping_ was set
    std::vector<std::shared_ptr<Entry>> entries_;
    uint64_t next_id_ = 1;
    uint64_t current_ = 0;  // the id whose work runs now
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace nuv::sim
