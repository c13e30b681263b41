// The device entries that have something waiting for the host (a pending
// record, a parked frame), kept in the order of the device table's walk: per
// bucket, a bit for each place in its chain. A round-robin select finds the
// next one after its cursor by scanning words of bits (and skipping empty
// buckets) instead of walking every entry.
//
// Membership mirrors a flag of the entry's part: whoever sets or clears that
// flag adds or removes the entry in the same step, under the lock that guards
// the flag, so the queue holds an entry exactly while its flag is set. The
// queue's own lock is the innermost of the library: nothing is taken under it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/device_entry.h"
#include "core/device_table.h"
#include "platform/platform.h"

namespace nuv {

class ReadyQueue {
public:
    void add(DeviceEntry &entry) {
        const auto [b, i] = place_of(entry.table_position);
        platform::LockGuard guard(lock_);
        Bucket &bucket = buckets_[b];
        if (bucket.entries.size() <= i) {
            bucket.entries.resize(i + 1, nullptr);
            bucket.bits.resize(i / 64 + 1, 0);
        }
        const uint64_t bit = uint64_t{1} << (i % 64);
        if (bucket.bits[i / 64] & bit) return;
        bucket.bits[i / 64] |= bit;
        bucket.entries[i] = &entry;
        if (bucket.count++ == 0) occupied_[b / 64] |= uint64_t{1} << (b % 64);
        ++size_;
    }
    void remove(const DeviceEntry &entry) {
        const auto [b, i] = place_of(entry.table_position);
        platform::LockGuard guard(lock_);
        Bucket &bucket = buckets_[b];
        const uint64_t bit = uint64_t{1} << (i % 64);
        if (bucket.bits.size() <= i / 64 || !(bucket.bits[i / 64] & bit)) return;
        bucket.bits[i / 64] &= ~bit;
        if (--bucket.count == 0) occupied_[b / 64] &= ~(uint64_t{1} << (b % 64));
        --size_;
    }

    // The first queued entry that accept() takes, looking at every entry once
    // in walk order from just after position `after`, round to the entry at
    // `after` itself, which comes last. Null when none is taken. accept runs
    // under the queue's lock and must take no lock of its own.
    template <typename Accept>
    DeviceEntry *first_after(uint64_t after, Accept &&accept) const {
        // Entries at index j and above come after `after` in its own bucket.
        const size_t b0 = static_cast<size_t>(after >> 32);
        const size_t j = static_cast<size_t>(after & 0xFFFFFFFFu);
        platform::LockGuard guard(lock_);
        if (DeviceEntry *e = scan(b0, j, SIZE_MAX, accept)) return e;
        for (size_t k = 1; k < buckets_.size(); ++k) {
            const size_t b = (b0 + k) % buckets_.size();
            if (!(occupied_[b / 64] & (uint64_t{1} << (b % 64)))) continue;
            if (DeviceEntry *e = scan(b, 0, SIZE_MAX, accept)) return e;
        }
        return scan(b0, 0, j, accept);
    }

    size_t size() const {
        platform::LockGuard guard(lock_);
        return size_;
    }

private:
    // A bucket's queued entries as bits by their place in its chain, so
    // adding and removing allocate nothing once the bucket has grown.
    struct Bucket {
        std::vector<uint64_t> bits;
        std::vector<DeviceEntry *> entries;  // by place; valid where the bit is set
        uint32_t count = 0;
    };

    static std::pair<size_t, size_t> place_of(uint64_t position) {
        return {static_cast<size_t>(position >> 32), static_cast<size_t>((position & 0xFFFFFFFFu) - 1)};
    }

    // The first entry at a place in [from, to) of bucket b, in order, that accept takes.
    template <typename Accept>
    DeviceEntry *scan(size_t b, size_t from, size_t to, Accept &accept) const NUV_REQUIRES(lock_) {
        const Bucket &bucket = buckets_[b];
        for (size_t w = from / 64; w < bucket.bits.size(); ++w) {
            uint64_t word = bucket.bits[w];
            if (w == from / 64) word &= ~uint64_t{0} << (from % 64);
            while (word) {
                const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(word));
                if (i >= to) return nullptr;
                if (accept(*bucket.entries[i])) return bucket.entries[i];
                word &= word - 1;
            }
        }
        return nullptr;
    }

    mutable platform::Lock lock_;
    std::array<Bucket, DeviceTable::kBuckets> buckets_ NUV_GUARDED_BY(lock_);
    std::array<uint64_t, DeviceTable::kBuckets / 64> occupied_ NUV_GUARDED_BY(lock_) = {};  // bit b: bucket b has one
    size_t size_ NUV_GUARDED_BY(lock_) = 0;
};

// One round-robin select over a queue (Tessel_select_record and
// Tessel_select_frame): the first entry that eligible() takes, from the entry
// after the one the previous call returned, in table order. cursor is the
// position where the previous call stopped (before the entry it returned; at
// load the head of bucket 0); it moves only when an entry is found. With
// nothing found, waits once on any (reset first, so a flag set from here on
// ends the wait) for up to timeout ms unless timeout is 0, and looks again.
// The caller holds the lock that guards cursor.
// spin_us: how long the wait may spin first (core/spin.h).
template <typename Eligible>
DeviceEntry *select_ready(const DeviceTable &table, const ReadyQueue &queue, uint64_t &cursor,
                          platform::Event &any, int32_t timeout, int32_t spin_us, Eligible &&eligible) {
    any.reset();
    for (bool waited = false;; waited = true) {
        if (DeviceEntry *found = queue.first_after(table.position_after(cursor), eligible)) {
            // The position before it: the next call begins with the entry after it.
            cursor = found->table_position - 1;
            return found;
        }
        if (timeout == 0 || waited) return nullptr;
        any.wait(timeout, spin_us);
    }
}

}  // namespace nuv
