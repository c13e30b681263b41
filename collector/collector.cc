/*
 * Moves records, frames and terminal status from the link library into a database. start() brings
 * up the library and the helper threads, run() opens the store and drives the record pipeline, and
 * stop() joins the helpers. A record goes from gather() through ready_ to a commit thread, and its
 * terminal number comes back through to_ack_ to be acknowledged, so the library holds each line
 * until its transaction has committed. The helper threads share the store under store_mutex_ and
 * the table of linked terminals under known_mutex_.
 */
#include "collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "NUV_link_api.h"
#include "log.h"
#include "record_line.h"

namespace nuv::collect {

namespace fs = std::filesystem;

int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string format_civil(int64_t unix_s) {
    using namespace std::chrono;
    // floor rounds down even before 1970, so the time of day is never negative: -1 gives day -1
    // and 86399 seconds, printed as 1969-12-31 23:59:59.
    auto days = floor<std::chrono::days>(sys_seconds{seconds{unix_s}});
    year_month_day ymd{days};
    hh_mm_ss<seconds> hms{sys_seconds{seconds{unix_s}} - days};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

// The fixed substr positions match the layout format_civil prints. The fields are counted as if
// they were UTC, so a caller holding local time must allow for the zone offset itself, as
// check_clock does.
std::optional<int64_t> parse_civil(const std::string &text) {
    if (!valid_timestamp(text)) return std::nullopt;
    using namespace std::chrono;
    int y = std::stoi(text.substr(0, 4));
    unsigned mo = static_cast<unsigned>(std::stoi(text.substr(5, 2))), d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    int h = std::stoi(text.substr(11, 2)), mi = std::stoi(text.substr(14, 2)), s = std::stoi(text.substr(17, 2));
    sys_days days{year{y} / month{mo} / day{d}};
    return duration_cast<seconds>(days.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

namespace {

// s_addr is itself in network order, so the value goes in without a byte swap.
std::string ip_text(uint32_t network_order) {
    in_addr a{};
    a.s_addr = network_order;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// A fixed-size text field of DeviceInfo, which need not end in a NUL.
std::string field(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

Collector::Collector(Settings settings) : settings_(std::move(settings)) {}

// Destroying a std::thread that is still joinable ends the process, so the helpers are joined here
// even if the owner did not call stop().
Collector::~Collector() { stop(); }

bool Collector::start(std::string &error) {
    int32_t r = Tessel_init(settings_.server_ip.c_str(), settings_.port, settings_.key.c_str());
    if (r != 0) {
        error = "the link server did not start on " + settings_.server_ip + ":" + std::to_string(settings_.port) +
                (r == -1 ? " (libNUV_link_server not found beside the library)"
                 : r == -10 ? " (the library is already started in this process)"
                            : " (address in use, or not an address of this machine?)");
        return false;
    }
    if (!settings_.agent_key.empty()) Tessel_set_agent_key(settings_.agent_key.c_str());
    Tessel_record_mode(1);
    Tessel_autosave_frame(0, nullptr);
    log(LogLevel::kInfo, "link server on " + settings_.server_ip + ":" + std::to_string(settings_.port));
    // Threads begin only after the library is up and its modes are set; a failed start returns
    // before this point and leaves none to join. They may run before the database is open, which
    // is why their store work copes with a null store.
    threads_.emplace_back([this] { status_loop(); });
    if (!settings_.terminals.empty()) threads_.emplace_back([this] { connect_loop(); });
    threads_.emplace_back([this] { frame_loop(); });
    return true;
}

// Each helper loop tests stopping_ between steps, so the join can take as long as the library call
// or database operation in progress. A second call finds threads_ empty and does nothing, which
// lets the destructor follow an explicit stop().
void Collector::stop() {
    stopping_.store(true);
    wake_.notify_all();
    for (auto &t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

// Returns early once stopping_ is set. It does not watch the separate stop flag given to run().
void Collector::sleep_for_ms(int ms) {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

// fn runs with store_mutex_ held, so it must not call with_store again, and a slow fn delays the
// other users of the shared store. An exception from fn releases the lock and reaches the caller.
void Collector::with_store(const std::function<void(Store *)> &fn) {
    std::lock_guard<std::mutex> g(store_mutex_);
    fn(store_.get());
}

// Each counter is loaded on its own, so the figures need not belong to one instant: a line may be
// counted as taken but not yet as stored. The online figure is the state last noted in known_, not
// a fresh question to the library.
std::string Collector::counters_text() const {
    std::string s;
    auto add = [&](const char *name, const std::atomic<uint64_t> &v) {
        s += std::string(s.empty() ? "" : " ") + name + "=" + std::to_string(v.load());
    };
    add("lines", counters_.lines);
    add("stored", counters_.stored);
    add("repeated", counters_.repeated);
    add("acked", counters_.acked);
    add("transactions", counters_.batches);
    add("db_commit_us", counters_.db_commit_us);
    add("db_errors", counters_.db_errors);
    add("frames", counters_.frames);
    add("frame_errors", counters_.frame_errors);
    add("clock_sets", counters_.clock_sets);
    add("links", counters_.links);
    std::lock_guard<std::mutex> g(known_mutex_);
    int online = 0;
    for (auto &[id, k] : known_) online += k.online;
    s += " terminals=" + std::to_string(known_.size()) + " online=" + std::to_string(online);
    return s;
}

bool Collector::ensure_store(bool first) {
    {
        std::lock_guard<std::mutex> g(store_mutex_);
        if (store_) return true;
    }
    try {
        // Opened without the lock, so helper threads calling with_store meanwhile get null at once
        // instead of waiting for a slow connection attempt.
        auto s = open_store(settings_.db);
        log(LogLevel::kInfo, "storing into " + s->describe() + (store_failing_ ? " (the database is back)" : ""));
        std::lock_guard<std::mutex> g(store_mutex_);
        store_ = std::move(s);
        store_failing_ = false;
        return true;
    } catch (const StoreError &e) {
        int64_t now = unix_ms();
        // The first failure is logged, then one at most about every 30 seconds, though run()
        // retries every second.
        if (first || !store_failing_ || now - last_store_error_log_ms_ > 30000) {
            log(LogLevel::kError, std::string(e.what()) + "; records stay on their terminals, retrying");
            last_store_error_log_ms_ = now;
        }
        store_failing_ = true;
        return false;
    }
}

bool Collector::run(const std::atomic<bool> &stop) {
    bool opened = ensure_store(true);
    // The sleep does not end on stop, so a request to stop is noticed within about a second, or
    // after the open attempt under way.
    while (!opened && !stop.load()) {
        sleep_for_ms(1000);
        opened = ensure_store(false);
    }
    if (!opened) return false;
    std::unique_ptr<Store> second;
    if (settings_.db.starts_with("postgres")) {
        try {
            second = open_store(settings_.db);
        } catch (const StoreError &) {
            // One connection commits alone, as slower but as safely.
        }
    }
    // The share count must match the number of commit threads. With parts at 2 and only one
    // thread, lines from odd-numbered terminals would never leave ready_.
    const int parts = second ? 2 : 1;
    // Both commit threads hold references to stop, and the second also holds a bare pointer to the
    // store owned by second. They are joined before run() returns, which keeps these valid.
    std::thread committer([this, &stop, parts] { commit_loop(stop, nullptr, 0, parts); });
    std::thread committer2;
    if (second) committer2 = std::thread([this, &stop, own = second.get()] { commit_loop(stop, own, 1, 2); });
    std::vector<Line> fresh;
    std::vector<int32_t> acks;
    while (!stop.load()) {
        {
            // Swapping keeps the lock short: the library calls in acknowledge() then run without
            // blocking a commit thread that is handing over its batch.
            std::lock_guard<std::mutex> g(pipe_mutex_);
            acks.swap(to_ack_);
        }
        if (!acks.empty()) {
            acknowledge(acks);
            acks.clear();
        }
        // With nothing taken there is nothing to acknowledge either: wait for a line.
        const bool idle = taken_.empty();
        // An idle pass waits up to 200 ms for a line, which also bounds how long a stop request
        // goes unseen here. With lines outstanding it does not wait, so finished commits are
        // acknowledged promptly.
        gather(fresh, idle ? 200 : 0);
        if (!fresh.empty()) {
            {
                std::lock_guard<std::mutex> g(pipe_mutex_);
                for (Line &l : fresh) ready_.push_back(std::move(l));
            }
            fresh.clear();
            pipe_cv_.notify_all();
        } else if (!idle) {
            // Every line waiting is taken: until a commit ends, only acknowledged
            // terminals (whose next records come in a round trip) bring new ones.
            std::unique_lock<std::mutex> lock(pipe_mutex_);
            // A finished commit wakes this early through to_ack_. The 300 microsecond limit lets
            // the loop look again for lines from terminals that have none outstanding.
            pipe_cv_.wait_for(lock, std::chrono::microseconds(300), [this] { return !to_ack_.empty(); });
        }
    }
    // Stop taking; what is taken is committed (or left on its terminals), then acknowledged.
    {
        // Set under the mutex so that a commit thread cannot test its condition, miss the change
        // and then sleep through the notification.
        std::lock_guard<std::mutex> g(pipe_mutex_);
        taker_done_ = true;
    }
    pipe_cv_.notify_all();
    committer.join();
    if (committer2.joinable()) committer2.join();
    // Both commit threads have ended, so to_ack_ is read without the lock. This covers batches
    // committed after the loop's last swap.
    acknowledge(to_ack_);
    to_ack_.clear();
    return true;
}

// One pass over the terminals with a waiting line. With 5 and 9 waiting, the selections run 5, 9,
// 5, and the second 5 ends the pass. A terminal already in taken_ still goes into seen, otherwise
// its held line would be selected again and again without ending the loop.
void Collector::gather(std::vector<Line> &out, int wait_ms) {
    std::set<int32_t> seen;
    char line[TESSEL_REPLY_TEXT_SIZE + 3];
    for (;;) {
        int32_t dev = 0;
        // Wait only for the first; then take what is already there.
        if (Tessel_select_record(&dev, seen.empty() ? wait_ms : 0) != 0) break;
        // The round-robin scan came back to a terminal of this pass: every
        // terminal waiting has been seen once. Taken lines stay held (and
        // selectable) until acknowledged, so they come round too.
        if (!seen.insert(dev).second) break;
        if (taken_.contains(dev)) continue;
        int32_t type = 0;
        std::memset(line, 0, sizeof line);
        // A failed read leaves the terminal out of taken_, so a later pass can try it again.
        if (Tessel_get_record(dev, &type, line, 0) != 0) continue;
        taken_.insert(dev);
        Line l;
        l.dev = dev;
        l.record.dev_id = static_cast<uint32_t>(dev);
        // The length is bounded as well as the buffer being zeroed, so text that fills the whole
        // field is still taken correctly.
        l.record.raw.assign(line, strnlen(line, TESSEL_REPLY_TEXT_SIZE));
        // An empty line still travels the pipeline: commit() stores nothing for it, but its
        // terminal is acknowledged and can move on to the next record.
        l.empty = l.record.raw.empty();
        ParsedLine p = parse_line(l.record.raw);
        l.record.user_id = std::move(p.user_id);
        l.record.punched_at = std::move(p.punched_at);
        l.record.state = std::move(p.state);
        l.record.received_at_ms = unix_ms();
        out.push_back(std::move(l));
        counters_.lines.fetch_add(1);
    }
}

// Runs on run()'s thread alone, which is why taken_ has no lock. Erasing a terminal lets gather()
// take its next line, so each terminal has at most one line in the pipeline and its records stay
// in order.
void Collector::acknowledge(const std::vector<int32_t> &devs) {
    // Committed: now, and only now, the terminals may drop these records.
    for (int32_t dev : devs) {
        Tessel_record_ack(dev);
        taken_.erase(dev);
    }
    counters_.acked.fetch_add(devs.size());
}

// With two parts, terminal 8 goes to part 0 and terminal 7 to part 1. With one part the remainder
// is 0 for every terminal, so the single thread takes all lines.
void Collector::commit_loop(const std::atomic<bool> &stop, Store *own, int part, int parts) {
    // Each commit thread stores the lines of its own share of the terminals:
    // a store numbers a terminal's records (record_no) from what it committed
    // itself, so one terminal's records must all go through one connection.
    auto mine = [part, parts](const Line &l) { return static_cast<uint32_t>(l.dev) % static_cast<uint32_t>(parts) == static_cast<uint32_t>(part); };
    std::vector<Line> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(pipe_mutex_);
            // Waits for a line of this thread's own share, since pipe_cv_ is also notified for the
            // other share and for acknowledgements. This is why the notifications use notify_all:
            // waking one thread might pick one with nothing to do.
            pipe_cv_.wait(lock, [&] { return taker_done_ || std::any_of(ready_.begin(), ready_.end(), mine); });
            // Everything of this share taken since the last transaction, up to batch_max.
            for (auto it = ready_.begin(); it != ready_.end() && static_cast<int>(batch.size()) < settings_.batch_max;) {
                if (mine(*it)) {
                    batch.push_back(std::move(*it));
                    // Erasing in place keeps the remaining lines, including those of the other
                    // share, in arrival order.
                    it = ready_.erase(it);
                } else {
                    ++it;
                }
            }
            if (batch.empty()) return;  // taker_done_ and nothing left
        }
        // A failed transaction is tried again until it commits; when stopping,
        // once: what did not commit stays unacknowledged on its terminals.
        bool committed;
        while (!(committed = commit(batch, own)) && !stop.load()) {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            // The flag in stop has no notification of its own, so the wait is cut into 500 ms
            // steps. While the batch is being retried, new lines of this share gather in ready_
            // and go into later transactions.
            wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop.load(); });
        }
        if (committed) {
            {
                std::lock_guard<std::mutex> g(pipe_mutex_);
                // Reached only after a commit. Terminals with empty lines are listed too, since
                // batch holds every line taken and not just the rows stored.
                for (const Line &l : batch) to_ack_.push_back(l.dev);
            }
            pipe_cv_.notify_all();
        }
        batch.clear();
    }
}

// Stores one batch and reports whether it may be acknowledged. Every StoreError becomes false, and
// the batch is left unchanged so the caller can pass it again. The shared store needs store_mutex_
// because the helper threads use it too, while own belongs to one commit thread and needs no lock.
bool Collector::commit(const std::vector<Line> &batch, Store *own) {
    std::vector<RecordIn> rows;
    rows.reserve(batch.size());
    for (const Line &l : batch)
        if (!l.empty) rows.push_back(l.record);  // an empty line carries nothing to keep
    auto t0 = std::chrono::steady_clock::now();
    try {
        InsertResult r;
        if (own) {
            r = own->insert_records(rows);
        } else {
            std::lock_guard<std::mutex> g(store_mutex_);
            if (!store_) throw StoreError("the database is not open");
            r = store_->insert_records(rows);
        }
        // The clock starts before store_mutex_ is taken, so this figure includes time spent
        // waiting for the other users of the shared store.
        counters_.db_commit_us.fetch_add(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
        counters_.stored.fetch_add(static_cast<uint64_t>(r.stored));
        // Repeated rows count as success: they are already held, so their terminals can be
        // acknowledged like the rest.
        counters_.repeated.fetch_add(static_cast<uint64_t>(r.repeated));
        counters_.batches.fetch_add(1);
        // exchange returns the old value, so when two commit threads recover together only one of
        // them reports it.
        if (store_failing_.exchange(false)) log(LogLevel::kInfo, "the database is back; collection resumes");
    } catch (const StoreError &e) {
        counters_.db_errors.fetch_add(1);
        int64_t now = unix_ms();
        if (!store_failing_ || now - last_store_error_log_ms_ > 30000) {
            log(LogLevel::kError, std::string("storing ") + std::to_string(rows.size()) + " records failed: " +
                                      e.what() + "; nothing acknowledged, the records stay on their terminals");
            last_store_error_log_ms_ = now;
        }
        store_failing_ = true;
        return false;  // the lines stay held: the same batch is stored next time
    }
    if (log_enabled(LogLevel::kDebug)) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        log(LogLevel::kDebug, "committed " + std::to_string(batch.size()) + " lines in " + std::to_string(us) + " us");
    }
    return true;
}

// A terminal matches by number or by address; a zero number or an empty address in the settings
// matches nothing. An entry that matches but has no zone does not end the search, so a later match
// may supply one before the collector's own zone is used.
std::string Collector::zone_of(uint32_t dev_id, const std::string &address) const {
    for (const TerminalSetting &t : settings_.terminals)
        if ((t.dev_id && t.dev_id == dev_id) || (!t.address.empty() && t.address == address))
            if (!t.time_zone.empty()) return t.time_zone;
    return settings_.time_zone;
}

// Unlike zone_of, the first match decides, even if its name is empty.
std::string Collector::name_of(uint32_t dev_id, const std::string &address) const {
    for (const TerminalSetting &t : settings_.terminals)
        if ((t.dev_id && t.dev_id == dev_id) || (!t.address.empty() && t.address == address)) return t.name;
    return {};
}

void Collector::on_link(int32_t dev) {
    counters_.links.fetch_add(1);
    // Zeroed first, so fields the library leaves alone read as empty text and no address.
    DeviceInfo info{};
    Tessel_get_online(dev, 0, &info, 0);
    std::string address = info.ip ? ip_text(info.ip) : "";
    std::string zone = zone_of(static_cast<uint32_t>(dev), address);
    {
        std::lock_guard<std::mutex> g(known_mutex_);
        Known &k = known_[static_cast<uint32_t>(dev)];
        k.zone = zone;
        k.name = name_of(static_cast<uint32_t>(dev), address);
        k.row_stored = false;  // serial, firmware or address may have changed with this link
    }
    log(LogLevel::kInfo, "terminal " + std::to_string(dev) + " linked (" + address + ", serial " +
                             field(info.dev_sn, sizeof info.dev_sn) + ", firmware " +
                             field(info.dev_ver, sizeof info.dev_ver) + ")");
    // Called after the block above has released known_mutex_, because store_terminal() locks it
    // again and a std::mutex cannot be locked twice by one thread.
    store_terminal(static_cast<uint32_t>(dev));
    if (settings_.clock.sync) check_clock(dev, zone);
}

// Writes the terminal's full row and notes in known_ whether that worked. False covers both a
// store that is not open and a failed write; the row then stays marked as missing and
// store_missing_terminals() tries it again. The two mutexes are held one after the other, never
// together, so this cannot deadlock with a thread that takes them in another order.
bool Collector::store_terminal(uint32_t dev_id) {
    DeviceInfo info{};
    int32_t online = Tessel_get_online(static_cast<int32_t>(dev_id), 0, &info, 0);
    TerminalRow row;
    row.dev_id = dev_id;
    row.serial = field(info.dev_sn, sizeof info.dev_sn);
    row.firmware = field(info.dev_ver, sizeof info.dev_ver);
    row.address = info.ip ? ip_text(info.ip) : "";
    row.name = name_of(dev_id, row.address);
    row.time_zone = zone_of(dev_id, row.address);
    row.online = online == 1;
    row.last_seen_ms = row.online ? unix_ms() : 0;
    bool stored = false;
    try {
        with_store([&](Store *s) {
            if (!s) return;  // not open yet: written by the status thread once it is
            s->upsert_terminal(row);
            stored = true;
        });
    } catch (const StoreError &e) {
        log(LogLevel::kWarn, "terminal " + std::to_string(dev_id) + ": status not stored: " + e.what());
    }
    std::lock_guard<std::mutex> g(known_mutex_);
    Known &k = known_[dev_id];
    k.row_stored = stored;
    k.online = row.online;
    return stored;
}

// The ids are copied out first because store_terminal() takes known_mutex_ itself. The first
// failure ends the round, since a store that is closed or failing would likely refuse the rest
// too; the status loop calls this again on its next pass.
void Collector::store_missing_terminals() {
    std::vector<uint32_t> missing;
    {
        std::lock_guard<std::mutex> g(known_mutex_);
        for (auto &[id, k] : known_)
            if (!k.row_stored) missing.push_back(id);
    }
    for (uint32_t id : missing)
        if (!store_terminal(id)) break;
}

void Collector::check_clock(int32_t dev, const std::string &zone) {
    DeviceInfo info{};
    // A terminal that does not answer returns before the check time is noted, so it is due again
    // at the next status refresh instead of after a full clock interval.
    if (Tessel_get_online(dev, 1, &info, 2000) != 1) return;
    std::string reported = field(info.dev_time, sizeof info.dev_time);
    int64_t now = unix_ms() / 1000;
    // An unknown zone falls back to offset 0, which is UTC.
    int offset = zone_offset(zone, now).value_or(0);
    auto theirs = parse_civil(reported);
    {
        std::lock_guard<std::mutex> g(known_mutex_);
        // Noted before the clock is set, so a terminal that refuses the new time is also left
        // until the next interval.
        known_[static_cast<uint32_t>(dev)].last_clock_check_ms = unix_ms();
    }
    // Both sides are local time counted as if it were UTC. With now at 1000000, an offset of 3600
    // and a terminal reading 1003590, drift is -10, which a limit of 30 lets pass. A reading that
    // cannot be parsed always leads to setting the clock.
    int64_t drift = theirs ? *theirs - (now + offset) : INT64_MAX;
    if (theirs && std::llabs(drift) <= settings_.clock.max_drift_s) return;
    std::string want = format_civil(now + offset);
    if (Tessel_set_datatime(dev, want.c_str(), 2000) == 0) {
        counters_.clock_sets.fetch_add(1);
        log(LogLevel::kInfo, "terminal " + std::to_string(dev) + ": clock " +
                                 (reported.empty() ? std::string("unknown") : reported) + " set to " + want + " (" +
                                 zone + ")");
    } else {
        log(LogLevel::kWarn, "terminal " + std::to_string(dev) + ": setting its clock failed");
    }
}

void Collector::status_loop() {
    int64_t last_refresh = 0;
    while (!stopping_.load()) {
        int32_t dev = 0;
        if (Tessel_get_wait_online(&dev, 250) == 0 && dev > 0) on_link(dev);
        store_missing_terminals();
        int64_t now = unix_ms();
        // New links and missing rows are handled on every pass, while the work below runs once per
        // status interval. last_refresh starts at 0, so the first pass does it straight away.
        if (now - last_refresh < settings_.status_interval_s * 1000LL) continue;
        last_refresh = now;
        // The library's rule: online while heard from within 80 s. Every pass
        // writes the online ones (their last_seen moves) and those that changed.
        std::vector<TerminalStatus> changes;
        std::vector<std::pair<int32_t, std::string>> clocks_due;
        {
            std::lock_guard<std::mutex> g(known_mutex_);
            for (auto &[id, k] : known_) {
                bool online = Tessel_get_online(static_cast<int32_t>(id), 0, nullptr, 0) == 1;
                if (online != k.online) {
                    log(online ? LogLevel::kInfo : LogLevel::kWarn,
                        "terminal " + std::to_string(id) + (online ? " is online again" : " went offline"));
                }
                // A terminal that stays online is written each time, one that goes offline is
                // written once with a last-seen value of 0, and one that stays offline is not
                // written. The comparison needs the old k.online, so it must come before the
                // assignment below.
                if (online || online != k.online) changes.push_back({id, online, online ? now : 0});
                k.online = online;
                if (online && settings_.clock.sync && now - k.last_clock_check_ms > settings_.clock.interval_s * 1000LL)
                    clocks_due.emplace_back(static_cast<int32_t>(id), k.zone);
            }
        }
        try {
            with_store([&](Store *s) {
                if (s) s->set_status(changes);
            });
        } catch (const StoreError &e) {
            log(LogLevel::kWarn, std::string("terminal status not stored: ") + e.what());
        }
        // Clock checks wait until known_mutex_ is free: check_clock() locks it itself, and its
        // exchanges with a terminal would otherwise hold up every other user of the table.
        for (auto &[id, zone] : clocks_due) {
            if (stopping_.load()) break;
            check_clock(id, zone);
        }
    }
}

void Collector::connect_loop() {
    // Terminals named in the settings are linked by this collector; a few at a
    // time, since each attempt waits for the terminal's answer.
    constexpr size_t kParallel = 8;
    while (!stopping_.load()) {
        std::vector<TerminalSetting> due;
        {
            std::lock_guard<std::mutex> g(known_mutex_);
            for (const TerminalSetting &t : settings_.terminals) {
                uint32_t id = t.dev_id;
                // An address takes precedence over a configured number, and its number is known
                // only after a successful connection. Until then id is 0 and the terminal counts
                // as due.
                if (!t.address.empty()) {
                    auto it = address_ids_.find(t.address);
                    id = it == address_ids_.end() ? 0 : it->second;
                }
                if (id == 0 || Tessel_get_online(static_cast<int32_t>(id), 0, nullptr, 0) != 1) due.push_back(t);
            }
        }
        // Twenty due terminals are tried as 8, 8 and 4. Each group is joined before the next
        // starts, so one slow terminal holds back only what follows its group, and no worker
        // outlives this object.
        for (size_t at = 0; at < due.size() && !stopping_.load(); at += kParallel) {
            std::vector<std::thread> workers;
            for (size_t i = at; i < std::min(due.size(), at + kParallel); ++i) {
                workers.emplace_back([this, t = due[i]] {
                    if (!t.address.empty()) {
                        int32_t id = Tessel_connect_dev(t.address.c_str(), t.port, settings_.connect_timeout_ms);
                        if (id > 0) {
                            // Several workers may finish together, and the loop above reads the
                            // same map.
                            std::lock_guard<std::mutex> g(known_mutex_);
                            address_ids_[t.address] = static_cast<uint32_t>(id);
                        } else {
                            log(LogLevel::kDebug, "terminal at " + t.address + ": no link yet (" +
                                                      std::to_string(id) + ")");
                        }
                    } else {
                        Tessel_connect_noip(static_cast<int32_t>(t.dev_id), t.port, settings_.connect_timeout_ms);
                    }
                });
            }
            for (auto &w : workers) w.join();
        }
        // Looks again after 5 seconds when nothing was due, or after 1 second while some terminals
        // still needed a link.
        sleep_for_ms(due.empty() ? 5000 : 1000);
    }
}

void Collector::frame_loop() {
    const fs::path root = settings_.frames_dir;
    char info[TESSEL_INFO_TEXT_SIZE + 1];
    std::vector<FrameRow> unrecorded;  // saved files whose row could not be written yet
    while (!stopping_.load()) {
        bool open = false;
        with_store([&](Store *s) {
            open = s != nullptr;
            if (!s) return;
            // A row is removed only after its insert succeeded. The error is caught inside the
            // callback, so a failure leaves the row in the list and the test below holds off new
            // frames.
            while (!unrecorded.empty()) {
                try {
                    s->insert_frame(unrecorded.back());
                } catch (const StoreError &) {
                    return;
                }
                counters_.frames.fetch_add(1);
                counters_.frame_bytes.fetch_add(static_cast<uint64_t>(unrecorded.back().bytes));
                log(LogLevel::kInfo, "terminal " + std::to_string(unrecorded.back().dev_id) + ": frame " +
                                         unrecorded.back().path + " (" + std::to_string(unrecorded.back().bytes) +
                                         " bytes)");
                unrecorded.pop_back();
            }
        });
        // Frames stay parked on their terminals until they can be recorded.
        if (!open || !unrecorded.empty()) {
            sleep_for_ms(500);
            continue;
        }
        int32_t dev = 0;
        if (Tessel_select_frame(&dev, 250) != 0) continue;
        int64_t now = unix_ms();
        // No zone offset is added, so the folder is named by the UTC day: terminal 7 at Unix
        // second 1714521600 gets 7/2024-05-01 under the root.
        const fs::path dir = root / std::to_string(dev) / format_civil(now / 1000).substr(0, 10);
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The temporary file sits in the target folder because a hard link cannot cross file
        // systems.
        const fs::path part = dir / (".incoming-" + std::to_string(now) + ".part");
        std::memset(info, 0, sizeof info);
        int32_t r = Tessel_get_frame(dev, info, part.c_str(), 10000);
        if (r != 0) {
            fs::remove(part, ec);
            counters_.frame_errors.fetch_add(1);
            log(LogLevel::kWarn, "terminal " + std::to_string(dev) + ": frame not received (" + std::to_string(r) +
                                     (ec ? ", " + ec.message() : std::string()) + ")");
            if (r == -3) sleep_for_ms(1000);  // the folder is not writable: do not spin
            continue;
        }
        std::string name = field(info, TESSEL_INFO_TEXT_SIZE);
        // The terminal names the frame; the name becomes one file name only.
        auto colon = name.find(':');
        // Only the text after the first colon is used, so "a:b.jpg" gives "b.jpg", while the row
        // keeps the full name.
        std::string base = safe_component(colon == std::string::npos ? name : name.substr(colon + 1));
        // The contents are flushed before the final name exists, so that after a power loss the
        // name does not point at data that was never written. The folder is flushed later, since
        // its entries are separate from the file's contents.
        int fd = ::open(part.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        // Moved into place without replacing anything: link, then drop the temporary name.
        fs::path final_path;
        bool placed = false;
        // link() fails with EEXIST instead of overwriting, so a taken name moves on to the next:
        // b.jpg, then b-1.jpg, then b-2.jpg. Any other error would repeat for each name, so it
        // ends the search.
        for (int n = 0; n < 1000 && !placed; ++n) {
            final_path = n == 0 ? dir / base
                                : dir / (fs::path(base).stem().string() + "-" + std::to_string(n) +
                                         fs::path(base).extension().string());
            if (::link(part.c_str(), final_path.c_str()) == 0) placed = true;
            else if (errno != EEXIST) break;
        }
        if (placed) fs::remove(part, ec);
        else final_path = part;  // kept under its temporary name rather than lost
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        FrameRow row;
        row.dev_id = static_cast<uint32_t>(dev);
        row.name = name;
        row.path = final_path.string();
        row.bytes = static_cast<int64_t>(fs::file_size(final_path, ec));
        row.received_at_ms = now;
        try {
            with_store([&](Store *s) {
                if (!s) throw StoreError("the database is not open");
                s->insert_frame(row);
            });
            counters_.frames.fetch_add(1);
            counters_.frame_bytes.fetch_add(static_cast<uint64_t>(row.bytes));
            log(LogLevel::kInfo, "terminal " + std::to_string(dev) + ": frame " + row.path + " (" +
                                     std::to_string(row.bytes) + " bytes)");
        } catch (const StoreError &e) {
            log(LogLevel::kError, "terminal " + std::to_string(dev) + ": frame saved as " + row.path +
                                      "; its row is written when the database is back: " + e.what());
            // The frame is already on disk, so only its row is queued. New frames are taken only
            // while this list is empty, so it holds one row at most.
            unrecorded.push_back(row);
        }
    }
}

}  // namespace nuv::collect
