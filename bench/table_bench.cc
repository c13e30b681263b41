// The library's inner loops on their own: a device lookup at several table
// sizes, Tessel_select_record over a large table with few records waiting
// (beside the walk of the table it replaced), and the byte sum over
// upload-sized and firmware-sized blocks. Runs the library's core in-process;
// nothing is sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/byte_sum.h"
#include "core/dispatch.h"
#include "core/online.h"
#include "core/runtime.h"
#include "push/record_inbox.h"
#include "push/record_stream.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point start, long ops) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(ops);
}

// Makes each round read the block again instead of reusing the last result.
inline void clobber(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

[[gnu::noinline]] uint32_t byte_loop(const uint8_t *data, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += data[i];
    return sum;
}

// The select as a walk of the table, one position at a time (bucket heads
// and entries), as the library did before its ready queue.
class WalkCursor {
public:
    nuv::DeviceEntry *following(const nuv::DeviceTable &table) const {
        return entry_ ? entry_->next.load() : table.bucket_head(bucket_);
    }
    void advance(const nuv::DeviceTable &table) {
        if (nuv::DeviceEntry *next = following(table)) {
            entry_ = next;
            return;
        }
        entry_ = nullptr;
        bucket_ = (bucket_ + 1) % nuv::DeviceTable::kBuckets;
    }
    bool operator==(const WalkCursor &) const = default;

private:
    int bucket_ = 0;
    nuv::DeviceEntry *entry_ = nullptr;
};

int32_t walk_select(const nuv::DeviceTable &table, WalkCursor &cursor) {
    const WalkCursor start = cursor;
    cursor.advance(table);
    for (;;) {
        nuv::DeviceEntry *e = cursor.following(table);
        if (e && e->dev_id != 0) {
            const nuv::RecordInbox *inbox = e->record_inbox.peek();
            if (inbox && inbox->pending.load() == 1 && nuv::is_online(*e)) return static_cast<int32_t>(e->dev_id);
        }
        if (cursor == start) return 0;
        cursor.advance(table);
    }
}

// Entries linked as terminals of device type 1, `waiting` of them holding a record.
int select_rows() {
    for (long size : {1000L, 20000L, 100000L}) {
        constexpr long kWaiting = 10;
        nuv::start_fresh_runtime();
        nuv::runtime().slot_row_len.store(8);
        static uint8_t record[128] = {};
        record[48] = 1;  // device type 1: kind 1 records reach the host
        for (long i = 0; i < size; ++i) nuv::link_callback(static_cast<uint32_t>(500000 + i), 0, record);
        for (long k = 0; k < kWaiting; ++k) {
            const uint8_t msg[12] = {12, 0, 1, 0, static_cast<uint8_t>(k + 1), 0, 0, 0, 'r', 0};
            nuv::receive_callback(static_cast<uint32_t>(500000 + k * (size / kWaiting)), 0, msg, sizeof msg, 1);
        }
        constexpr long kSelects = 2000;
        int32_t id = 0;
        long found = 0;
        auto start = Clock::now();
        for (long i = 0; i < kSelects; ++i) found += nuv::select_record(&id, 0) == 0 ? 1 : 0;
        const double queue_ns = ns_since(start, kSelects);
        WalkCursor cursor;
        start = Clock::now();
        for (long i = 0; i < kSelects; ++i) found += walk_select(nuv::runtime().table, cursor) != 0 ? 1 : 0;
        const double walk_ns = ns_since(start, kSelects);
        const std::string work = "`Tessel_select_record`, " + std::to_string(size) + " entries, " +
                                 std::to_string(kWaiting) + " with a record";
        nuv::bench::row(work.c_str(), nuv::bench::fmt("%.0f ns", queue_ns),
                        nuv::bench::fmt("walk of the table %.0f ns", walk_ns),
                        nuv::bench::fmt("×%.0f", walk_ns / queue_ns), "-");
        if (found != 2 * kSelects) return 1;
    }
    return 0;
}

}  // namespace

int main() {
    std::mt19937 rng(7);
    std::vector<uint32_t> ids;
    uint32_t made = 0;
    for (long size : {1000L, 20000L, 100000L}) {
        while (made < size) {
            const uint32_t id = 300000u + made++;
            nuv::runtime().table.find_or_create(id);
            ids.push_back(id);
        }
        std::vector<uint32_t> probes(1 << 16);
        for (auto &p : probes) p = ids[rng() % ids.size()];
        constexpr long kLookups = 2000000;
        uintptr_t sink = 0;
        const auto start = Clock::now();
        for (long i = 0; i < kLookups; ++i) {
            sink += reinterpret_cast<uintptr_t>(nuv::runtime().table.find(probes[i & 0xFFFF]));
        }
        const std::string work = "device lookup, " + std::to_string(size) + " entries";
        nuv::bench::row(work.c_str(), nuv::bench::fmt("%.1f ns", ns_since(start, kLookups)), "-", "-", "-");
        if (sink == 0) return 1;
    }
    for (size_t block : {size_t{1024}, size_t{1} << 20}) {
        std::vector<uint8_t> data(block);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        const long rounds = static_cast<long>((256u << 20) / block);
        uint32_t sum = 0;
        auto start = Clock::now();
        for (long i = 0; i < rounds; ++i) {
            clobber(data.data());
            sum += nuv::byte_sum(data.data(), data.size());
        }
        const double ns = ns_since(start, rounds);
        // The byte-by-byte loop the library used before, as the baseline.
        uint32_t plain = 0;
        start = Clock::now();
        for (long i = 0; i < rounds; ++i) {
            clobber(data.data());
            plain += byte_loop(data.data(), data.size());
        }
        const double plain_ns = ns_since(start, rounds);
        const std::string work = "byte sum, " + std::to_string(block) + " B blocks";
        nuv::bench::row(work.c_str(), nuv::bench::fmt("%.2f GB/s", static_cast<double>(block) / ns),
                        nuv::bench::fmt("byte loop %.2f GB/s", static_cast<double>(block) / plain_ns),
                        nuv::bench::fmt("×%.1f", plain_ns / ns), "-");
        if (sum != plain) return 1;
    }
    return select_rows();
}
