// Fault injection of one terminal: loss, duplication, reordering and delay of
// its application messages in both directions, plus the behaviour faults
// (a stall after n windows, wrong check bytes). Every decision comes from
// generators seeded by FaultConfig::seed, so a failing run can be replayed
// with the same seed (the sequence of decisions is the same; thread timing
// may still differ).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "terminal/wire.h"

namespace nuv::sim {

struct FaultConfig {
    double loss = 0;               // probability that a message is dropped
    double duplicate = 0;          // probability that it is delivered twice (same number)
    double reorder = 0;            // probability that it is held back so later ones overtake it
    int delay_ms = 0;              // every message delayed by 0..delay_ms
    int stall_after_windows = -1;  // stop every transfer after this many windows (-1: never)
    double bad_check = 0;          // probability that an outgoing block's check byte does not match its bytes
    uint64_t seed = 1;

    bool transport_faults() const { return loss > 0 || duplicate > 0 || reorder > 0 || delay_ms > 0; }
    // "loss=0.1,dup=0.05,reorder=0.05,delay=20,stall=3,badcheck=0.01,seed=7"
    bool parse(const std::string &text, std::string &error);
    std::string describe() const;
};

// Passes messages through the faults of its configuration. Delayed and held
// messages are delivered later by the injector's own thread; the delivery
// functions are called without any lock of the injector held.
class FaultInjector {
  public:
    using Deliver = std::function<void(int32_t number, const Bytes &message)>;
    FaultInjector(const FaultConfig &config, Deliver outbound, Deliver inbound);
    ~FaultInjector();
    FaultInjector(const FaultInjector &) = delete;
    FaultInjector &operator=(const FaultInjector &) = delete;

    void send(int32_t number, Bytes message) { pass(true, number, std::move(message)); }
    void receive(int32_t number, Bytes message) { pass(false, number, std::move(message)); }
    // Behaviour faults, decided from their own generator.
    bool corrupt_check();
    const FaultConfig &config() const { return config_; }
    // Messages dropped so far, by direction.
    uint64_t dropped(bool outbound) const;
    // Every decision so far, both directions together.
    struct Counts {
        uint64_t passed = 0;      // messages given to the injector
        uint64_t dropped = 0;     // lost
        uint64_t duplicated = 0;  // delivered twice
        uint64_t reordered = 0;   // copies held back so later ones overtake them
        uint64_t delayed = 0;     // copies delivered later than they came
        uint64_t bad_checks = 0;  // outgoing blocks whose check byte does not match
    };
    Counts counts() const;
    // Drops everything still delayed (after a link ends).
    void clear();

  private:
    struct Item {
        int64_t due_ms;
        uint64_t order;
        bool outbound;
        int32_t number;
        Bytes message;
        bool operator>(const Item &o) const {
            return due_ms != o.due_ms ? due_ms > o.due_ms : order > o.order;
        }
    };
    void pass(bool outbound, int32_t number, Bytes message);
    void run();
    static int64_t now_ms();

    // Constant after construction.
    const FaultConfig config_;
    const Deliver outbound_;
    const Deliver inbound_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::mt19937_64 rng_out_, rng_in_, rng_behaviour_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
    uint64_t order_ = 0;
    uint64_t dropped_out_ = 0, dropped_in_ = 0;
    Counts counts_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace nuv::sim
