/*
 * Answers the HTTP side's queries from three sources: rows read over a database connection of its
 * own, the collector's counters, and the library's live state of each terminal. Database reads go
 * through with_store, which lets one caller in at a time, opens the connection on first use and
 * turns a StoreError into SiteUnavailable. Records and frames are plain copies of rows into view
 * structs, while the terminal list also merges in what the library knows. The counters are read
 * straight from the collector, without the database or a lock.
 */
#include "collector/http/store_site.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "NUV_link_api.h"

namespace nuv::collect::http {

namespace fs = std::filesystem;

// The collector is kept by reference and must outlive this object. The connection is not opened
// here, so a database that is down does not stop construction.
StoreSite::StoreSite(const Collector &collector, const Settings &settings)
    : collector_(collector),
      db_url_(settings.db),
      time_zone_(settings.time_zone),
      frames_dir_(fs::absolute(settings.frames_dir)) {}

template <typename F>
auto StoreSite::with_store(F fn) {
    // Held through the open and the whole of fn, because the store serves one thread at a time.
    // The mutex is not recursive, so fn must not call with_store again.
    std::lock_guard lock(mutex_);
    try {
        if (!store_) store_ = open_store(db_url_);
        return fn(*store_);
    } catch (const StoreError &e) {
        // A broken connection is opened afresh by the next call.
        store_.reset();
        // Only StoreError is translated; another exception passes through and leaves the
        // connection in place.
        throw SiteUnavailable(std::string("the database is not reachable: ") + e.what());
    }
}

std::vector<TerminalView> StoreSite::terminals() {
    std::vector<TerminalRow> rows;
    std::map<uint32_t, int64_t> counts;
    with_store([&](Store &s) {
        rows = s.terminals();
        for (const auto &r : rows) counts[r.dev_id] = s.count_records(r.dev_id);
        return 0;
    });
    // Terminals the library knows that have no row yet (they linked while
    // the database was not open) are shown too, from the library's view.
    {
        std::set<uint32_t> stored;
        for (const auto &r : rows) stored.insert(r.dev_id);
        // The walk shares one cursor, so the lock covers it from start to end. with_store has
        // returned by now, so the two mutexes are never held together.
        std::lock_guard lock(walk_mutex_);
        for (int32_t mode : {1, 2}) {
            Tessel_select_dev(mode, 1);
            for (int32_t dev; (dev = Tessel_select_dev(mode, 0)) > 0;) {
                // Also skips a terminal already met under the other mode, since its id joins the
                // set once it is added.
                if (stored.count(static_cast<uint32_t>(dev))) continue;
                DeviceInfo info{};
                Tessel_get_online(dev, 0, &info, 0);
                TerminalRow t;
                t.dev_id = static_cast<uint32_t>(dev);
                // The length is bounded by the array, so a field filled to its end without a zero
                // byte is not read past.
                t.serial.assign(info.dev_sn, strnlen(info.dev_sn, sizeof info.dev_sn));
                t.firmware.assign(info.dev_ver, strnlen(info.dev_ver, sizeof info.dev_ver));
                if (info.ip) {
                    const auto *b = reinterpret_cast<const uint8_t *>(&info.ip);
                    t.address = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                                "." + std::to_string(b[3]);
                }
                rows.push_back(std::move(t));
                stored.insert(static_cast<uint32_t>(dev));
            }
        }
    }
    std::sort(rows.begin(), rows.end(), [](const TerminalRow &a, const TerminalRow &b) { return a.dev_id < b.dev_id; });
    std::vector<TerminalView> out;
    const int64_t now_s = unix_ms() / 1000;
    for (const auto &r : rows) {
        TerminalView t;
        t.dev_id = r.dev_id;
        t.name = r.name;
        t.serial = r.serial;
        t.firmware = r.firmware;
        t.address = r.address;
        t.last_seen_ms = r.last_seen_ms;
        // Only terminals added from the library lack a count here. This second trip to the store
        // can throw SiteUnavailable even though the first one worked.
        if (!counts.count(r.dev_id)) counts[r.dev_id] = with_store([&](Store &s) { return s.count_records(r.dev_id); });
        t.records = counts[r.dev_id];
        // The library's own view is the fresher one where it knows the terminal.
        DeviceInfo info{};
        // A negative result leaves the stored online flag in use, and the lock state and clock
        // drift unknown.
        const int32_t online = Tessel_get_online(static_cast<int32_t>(r.dev_id), 0, &info, 0);
        t.online = online >= 0 ? online == 1 : r.online;
        if (online >= 0) {
            t.lock_state = info.lock_state;
            const std::string clock(info.dev_time, strnlen(info.dev_time, sizeof info.dev_time));
            const auto theirs = parse_civil(clock);
            const auto offset = zone_offset(r.time_zone.empty() ? time_zone_ : r.time_zone, now_s);
            // The terminal shows local time, so the zone offset is added to our clock before
            // comparing. With our time at 1000000, an offset of 3600 and a terminal at 1003630,
            // the drift is 30: positive means the terminal is ahead.
            if (theirs && offset) t.clock_drift_s = *theirs - (now_s + *offset);
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<RecordView> StoreSite::records(const RecordFilter &f) {
    RecordQuery q;
    q.dev_id = f.dev_id;
    q.user_id = f.user_id;
    q.punched_from = f.from;
    q.punched_to = f.to;
    q.after_id = f.after_id;
    q.limit = f.limit;
    auto rows = with_store([&](Store &s) { return s.records(q); });
    std::vector<RecordView> out;
    out.reserve(rows.size());
    for (auto &r : rows) {
        RecordView v;
        v.id = r.id;
        v.dev_id = r.dev_id;
        v.record_no = r.record_no;
        v.raw = std::move(r.raw);
        v.user_id = std::move(r.user_id);
        v.punched_at = std::move(r.punched_at);
        v.state = std::move(r.state);
        v.received_at_ms = r.received_at_ms;
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<FrameView> StoreSite::frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) {
    auto rows = with_store([&](Store &s) { return s.frames(dev_id, after_id, limit); });
    std::vector<FrameView> out;
    for (auto &r : rows) {
        FrameView v;
        v.id = r.id;
        v.dev_id = r.dev_id;
        v.name = r.name;
        std::error_code ec;
        // Stored paths are where the collector wrote the file; the API names
        // it relative to the frames folder.
        v.path = fs::relative(fs::absolute(r.path, ec), frames_dir_, ec).generic_string();
        // With frames in /data/frames, a file at /data/other/a.jpg becomes "../other/a.jpg" and is
        // reported with an empty path, as is one that cannot be made relative.
        if (ec || v.path.rfind("..", 0) == 0) v.path.clear();
        v.bytes = r.bytes;
        v.received_at_ms = r.received_at_ms;
        out.push_back(std::move(v));
    }
    return out;
}

SiteCounters StoreSite::counters() {
    const Counters &c = collector_.counters();
    SiteCounters s;
    // Each counter is loaded separately, so the values may come from slightly different moments.
    s.records_stored = c.stored.load();
    s.records_acknowledged = c.acked.load();
    s.repeats_dropped = c.repeated.load();
    s.frame_bytes = c.frame_bytes.load();
    // Failed operations count as well as committed batches. The time is kept in microseconds:
    // 2500000 becomes 2.5 seconds.
    s.db_operations = c.batches.load() + c.db_errors.load();
    s.db_seconds = static_cast<double>(c.db_commit_us.load()) / 1e6;
    return s;
}

}  // namespace nuv::collect::http
