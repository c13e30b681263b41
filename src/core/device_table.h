// The table of device entries: 256 buckets by the low byte of dev_id, each a
// list appended at its tail, for walks in a fixed order; beside them an
// open-addressed hash index for finds, grown as the table grows. Entries are
// never removed, so finds and walks take no lock; a new entry becomes visible
// through atomic stores made after it is fully built. Creation is serialised by
// the runtime's table_lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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

    // Positions of the walk, as numbers that sort in walk order: the head of
    // bucket b (before its first entry) is b << 32, its i-th entry (from 0)
    // (b << 32) + i + 1. An entry's never changes (DeviceEntry::table_position),
    // so a scan that remembers a position needs no pointer into the chains.
    static constexpr uint64_t head_position(int bucket) { return static_cast<uint64_t>(bucket) << 32; }
    // The position one step on from pos: the next entry of the chain while
    // it goes on, else the head of the next bucket (255 wraps to 0).
    uint64_t position_after(uint64_t pos) const {
        const int bucket = static_cast<int>(pos >> 32);
        const uint64_t index = pos & 0xFFFFFFFFu;  // entries before the one after pos
        if (index < bucket_sizes_[bucket].load(std::memory_order_acquire)) return pos + 1;
        return head_position((bucket + 1) % kBuckets);
    }

    // Slots of the hash index in use now, for tests of its growth.
    size_t index_capacity() const;

    DeviceTable();
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;
    // Frees every entry: only a test's discarded library object is destroyed.
    ~DeviceTable();

private:
    // One generation of the hash index. A reader may still probe an older one
    // after a larger one is published, so every generation lives as long as
    // the table (their sizes double, so all together take under twice the
    // newest).
    struct Index {
        explicit Index(int bits);
        const int bits;  // 2^bits slots
        std::unique_ptr<std::atomic<DeviceEntry *>[]> slots;
        std::unique_ptr<Index> older;
    };

    static size_t slot_of(uint32_t dev_id, int bits) {
        // Fibonacci hashing: dev_ids often differ only in their low bits.
        return static_cast<uint32_t>(dev_id * 2654435769u) >> (32 - bits);
    }
    // Under table_lock.
    static void place(Index &index, DeviceEntry *entry);
    void grow();

    std::array<std::atomic<DeviceEntry *>, kBuckets> heads_{};
    std::array<DeviceEntry *, kBuckets> tails_{};  // written and read under table_lock only
    // Entries in each chain; raised under table_lock after the entry is linked in.
    std::array<std::atomic<uint32_t>, kBuckets> bucket_sizes_{};
    std::atomic<Index *> index_;                   // owned through newest_; replaced under table_lock
    std::unique_ptr<Index> newest_;                // under table_lock
    size_t count_ = 0;                             // entries in the index; under table_lock
};

}  // namespace nuv
