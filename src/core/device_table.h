// The table of device entries: 256 buckets by the low byte of dev_id, each a
// list appended at its tail. Entries are never removed, so finds and walks take
// no lock; a new entry becomes visible through one atomic store made after it
// is fully built. Creation is serialised by the runtime's table_lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/device_entry.h"

namespace nuv {

class DeviceTable {
public:
    static constexpr int kBuckets = 256;

    // dev_id 0 never names an entry.
    DeviceEntry *find(uint32_t dev_id) const;
    // Under table_lock; the new entry's request_seq comes from the generator.
    DeviceEntry *find_or_create(uint32_t dev_id);

    // Visits every entry with a nonzero dev_id, buckets 0..255, each head to
    // tail. fn returns false to stop.
    template <typename Fn>
    void walk(Fn &&fn) const {
        for (const auto &head : heads_) {
            for (DeviceEntry *e = head.load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) {
                if (e->dev_id != 0 && !fn(*e)) return;
            }
        }
    }

    // First entry of a bucket (0..255), for scans that keep their own
    // position in the table; null when the bucket is empty.
    DeviceEntry *bucket_head(int bucket) const { return heads_[bucket].load(std::memory_order_acquire); }

    DeviceTable() = default;
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;
    // Frees every entry: only a test's discarded library object is destroyed.
    ~DeviceTable();

private:
    std::array<std::atomic<DeviceEntry *>, kBuckets> heads_{};
};

}  // namespace nuv
