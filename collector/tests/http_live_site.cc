/*
 * A background thread moves punch records from the library into a vector, and the query methods
 * answer from that vector, the name map and the folder of autosaved frames. One mutex guards the
 * maps and the vector, and the thread takes it just to number and append a record. Ids for records
 * and frames count up from 1 and stay fixed while the object lives, so a caller can page by
 * passing the last id it saw.
 */
#include "http_live_site.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "NUV_link_api.h"

namespace nuv::collect::http {

namespace fs = std::filesystem;

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds since the epoch of a local "yyyy-mm-dd hh:mm:ss", or -1.
int64_t local_seconds(const char *text) {
    std::tm tm{};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
    // With -1 mktime works out daylight saving for that date itself; the 0 left by the initialiser
    // would shift summer times.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

LiveSite::LiveSite(fs::path frames_dir) : frames_dir_(std::move(frames_dir)) {
    fs::create_directories(frames_dir_);
    Tessel_autosave_frame(1, frames_dir_.c_str());
    // Started last, once the folder exists and the members are built, as the thread uses them at
    // once.
    taker_ = std::thread([this] { take_records(); });
}

LiveSite::~LiveSite() {
    // The flag is looked at between terminals, not between records, so a terminal's waiting
    // records are still taken before the join returns.
    stopping_ = true;
    taker_.join();
    Tessel_autosave_frame(0, nullptr);
}

void LiveSite::add_terminal(uint32_t dev_id, std::string name) {
    std::lock_guard lock(mutex_);
    names_[dev_id] = std::move(name);
}

size_t LiveSite::record_count() {
    std::lock_guard lock(mutex_);
    return records_.size();
}

void LiveSite::take_records() {
    while (!stopping_) {
        int32_t dev = 0;
        if (Tessel_select_record(&dev, 50) != 0 || dev <= 0) continue;
        int32_t type = 0;
        char line[TESSEL_REPLY_TEXT_SIZE + 3] = {};
        while (Tessel_get_record(dev, &type, line, 0) == 0) {
            RecordView r;
            r.dev_id = static_cast<uint32_t>(dev);
            r.raw = line;
            r.received_at_ms = now_ms();
            // "17,2026-12-24 08:00:00,0" has commas at 2 and 22, giving user 17, the 19 characters
            // between, and state 0. With fewer than two commas just the raw text is kept.
            const auto c1 = r.raw.find(','), c2 = r.raw.find(',', c1 == std::string::npos ? 0 : c1 + 1);
            if (c1 != std::string::npos && c2 != std::string::npos) {
                r.user_id = r.raw.substr(0, c1);
                r.punched_at = r.raw.substr(c1 + 1, c2 - c1 - 1);
                r.state = r.raw.substr(c2 + 1);
            }
            std::lock_guard lock(mutex_);
            r.id = static_cast<int64_t>(records_.size()) + 1;
            // Numbered per terminal: records from 1001, 1002, 1001 get ids 1, 2, 3 but numbers 1,
            // 1, 2.
            int64_t n = 0;
            for (const auto &x : records_) n += x.dev_id == r.dev_id;
            r.record_no = n + 1;
            records_.push_back(std::move(r));
        }
    }
}

std::vector<TerminalView> LiveSite::terminals() {
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, int64_t> counts;
    {
        // Copied first, so that the library calls below run without the lock and records can go on
        // arriving.
        std::lock_guard lock(mutex_);
        names = names_;
        for (const auto &r : records_) counts[r.dev_id]++;
    }
    std::vector<TerminalView> out;
    for (const auto &[dev, name] : names) {
        TerminalView t;
        t.dev_id = dev;
        t.name = name;
        DeviceInfo info{};
        const int32_t online = Tessel_get_online(static_cast<int32_t>(dev), 0, &info, 0);
        t.online = online == 1;
        t.last_seen_ms = t.online ? now_ms() : 0;
        t.serial.assign(info.dev_sn, strnlen(info.dev_sn, sizeof info.dev_sn));
        t.firmware.assign(info.dev_ver, strnlen(info.dev_ver, sizeof info.dev_ver));
        char ip[16];
        const auto *b = reinterpret_cast<const uint8_t *>(&info.ip);
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        t.address = ip;
        t.lock_state = online >= 0 ? info.lock_state : -1;
        char when[33] = {};
        std::memcpy(when, info.dev_time, sizeof info.dev_time);
        const int64_t at = local_seconds(when);
        // Positive when the terminal runs ahead; a time that does not parse gives -1 and sets no
        // drift.
        if (at > 0) t.clock_drift_s = at - now_ms() / 1000;
        t.records = counts[dev];
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<RecordView> LiveSite::records(const RecordFilter &f) {
    std::lock_guard lock(mutex_);
    std::vector<RecordView> out;
    for (const auto &r : records_) {
        if (r.id <= f.after_id) continue;
        if (f.dev_id && r.dev_id != *f.dev_id) continue;
        if (f.user_id && r.user_id != f.user_id) continue;
        // The text form sorts in time order, so plain comparison works; from is included, to is
        // not, and a record without a time fails either bound.
        if (f.from && (!r.punched_at || *r.punched_at < *f.from)) continue;
        if (f.to && (!r.punched_at || *r.punched_at >= *f.to)) continue;
        out.push_back(r);
        if (static_cast<int>(out.size()) >= f.limit) break;
    }
    return out;
}

std::vector<FrameView> LiveSite::frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) {
    std::vector<FrameView> all;
    std::error_code ec;
    std::lock_guard lock(mutex_);
    for (fs::recursive_directory_iterator it(frames_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() == ".pupt") continue;
        const std::string rel = fs::relative(it->path(), frames_dir_).generic_string();
        // emplace keeps the old entry for a known path, so a frame has the same id in each call.
        auto [pos, fresh] = frame_ids_.emplace(rel, static_cast<int64_t>(frame_ids_.size()) + 1);
        (void)fresh;
        FrameView f;
        f.id = pos->second;
        f.path = rel;
        // For "1001/a.jpg" the number parse stops at the slash and gives 1001, and the name
        // becomes a.jpg.
        f.dev_id = static_cast<uint32_t>(std::strtoul(rel.c_str(), nullptr, 10));
        f.name = rel.substr(rel.find('/') + 1);
        f.bytes = static_cast<int64_t>(it->file_size());
        all.push_back(f);
    }
    // The folder walk has no set order; without the sort a limited page could leave out lower ids,
    // which the next after_id would then hide.
    std::sort(all.begin(), all.end(), [](const FrameView &a, const FrameView &b) { return a.id < b.id; });
    std::vector<FrameView> out;
    for (const auto &f : all) {
        if (f.id <= after_id || (dev_id && f.dev_id != *dev_id)) continue;
        out.push_back(f);
        if (static_cast<int>(out.size()) >= limit) break;
    }
    return out;
}

SiteCounters LiveSite::counters() {
    std::lock_guard lock(mutex_);
    SiteCounters c;
    c.records_stored = records_.size();
    c.records_acknowledged = records_.size();
    return c;
}

}  // namespace nuv::collect::http
