// The collector: owns the library session (there is one per process) and the
// threads that take records, frames and terminal status into a Store.
//
// Records use the acknowledge-on-request mode: the line a terminal sent is
// held by the library until Tessel_record_ack, and that call is made only
// after the transaction holding the line has committed. A line that comes
// again after a crash (the terminal never got its acknowledgement) is a
// no-op insert, then acknowledged.
//
//   Collector c(settings);
//   std::string error;
//   if (!c.start(error)) ...;       // the library and the helper threads
//   c.run(stop_flag);               // takes records until stop_flag is set
//   c.stop();                       // joins the helpers
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "store.h"

namespace nuv::collect {

struct Counters {
    std::atomic<uint64_t> lines{0};      // lines taken from the library
    std::atomic<uint64_t> stored{0};     // new rows
    std::atomic<uint64_t> repeated{0};   // lines already held (a terminal's repeat after a crash or move)
    std::atomic<uint64_t> acked{0};      // Tessel_record_ack calls after a commit
    std::atomic<uint64_t> batches{0};    // committed transactions
    std::atomic<uint64_t> db_errors{0};  // failed transactions (nothing acknowledged)
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> frame_errors{0};
    std::atomic<uint64_t> clock_sets{0};
    std::atomic<uint64_t> links{0};
    std::atomic<uint64_t> frame_bytes{0};
    std::atomic<uint64_t> db_commit_us{0};  // time spent in committed record transactions
};

class Collector {
  public:
    explicit Collector(Settings settings);
    ~Collector();
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    // Starts the library (once per process) and the status, connect and
    // frame threads. The database is opened by run(), which retries while it
    // is unreachable. False with a message when the library does not start.
    bool start(std::string &error);
    // Takes records until stop is set, then commits and acknowledges what it
    // holds and returns. Returns false only when the database never opened.
    bool run(const std::atomic<bool> &stop);
    // Stops and joins the helper threads (run() must have returned).
    void stop();

    const Counters &counters() const { return counters_; }
    std::string counters_text() const;
    // Runs fn with the collector's store (null while the database is unreachable).
    void with_store(const std::function<void(Store *)> &fn);

  private:
    struct Known {
        bool online = false;
        int64_t last_clock_check_ms = 0;
        std::string zone;
        std::string name;
        bool row_stored = false;  // its terminals row is written (the database may open after the link)
    };

    struct Line {
        int32_t dev;
        RecordIn record;
        bool empty;
    };
    bool ensure_store(bool first);
    // Appends the held line of every terminal not in taken_, each seen once;
    // waits up to wait_ms for the first one only.
    void gather(std::vector<Line> &out, int wait_ms);
    void acknowledge(const std::vector<int32_t> &devs);
    // own: a connection of this thread's own; null for the shared store_.
    // Stores the lines of the terminals whose dev_id % parts is part.
    void commit_loop(const std::atomic<bool> &stop, Store *own, int part, int parts);
    bool commit(const std::vector<Line> &batch, Store *own);
    void status_loop();
    void connect_loop();
    void frame_loop();
    void on_link(int32_t dev);
    bool store_terminal(uint32_t dev_id);
    void store_missing_terminals();
    void check_clock(int32_t dev, const std::string &zone);
    std::string zone_of(uint32_t dev_id, const std::string &address) const;
    std::string name_of(uint32_t dev_id, const std::string &address) const;
    void sleep_for_ms(int ms);

    // Constant after construction.
    const Settings settings_;

    // The record path is a pipeline. run()'s thread takes held lines into
    // ready_ and acknowledges what has committed; a commit thread stores
    // ready_ in back-to-back transactions and hands each committed batch's
    // terminals back in to_ack_. Acknowledging off the commit thread lets the
    // next transaction start the moment one commits. On PostgreSQL a second
    // commit thread with its own connection, for the other half of the
    // terminals, commits while the first waits for its flush; on SQLite, with
    // one writer at a time, it would only wait for the lock.
    // Used by run()'s thread only:
    std::set<int32_t> taken_;  // terminals whose line is taken and not yet acknowledged
    // Guarded by pipe_mutex_:
    std::mutex pipe_mutex_;
    std::condition_variable pipe_cv_;
    std::vector<Line> ready_;     // taken, not yet with the commit thread
    std::vector<int32_t> to_ack_;  // committed, not yet acknowledged
    bool taker_done_ = false;
    // Set by the commit threads (and by run() before they start):
    std::atomic<int64_t> last_store_error_log_ms_{0};
    std::atomic<bool> store_failing_{false};

    Counters counters_;
    std::atomic<bool> stopping_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;

    // The store: opened by run(), used by every thread under store_mutex_.
    std::mutex store_mutex_;
    std::unique_ptr<Store> store_;

    // Terminals this collector has seen link; guarded by known_mutex_.
    mutable std::mutex known_mutex_;
    std::map<uint32_t, Known> known_;
    std::map<std::string, uint32_t> address_ids_;  // configured address -> dev_id it answered with

    std::vector<std::thread> threads_;
};

// Now as Unix milliseconds.
int64_t unix_ms();
// "yyyy-mm-dd hh:mm:ss" of a Unix time shifted by an offset; and back (nullopt when malformed).
std::string format_civil(int64_t unix_s);
std::optional<int64_t> parse_civil(const std::string &text);

}  // namespace nuv::collect
