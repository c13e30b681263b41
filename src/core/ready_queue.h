// The device entries that have something waiting for the host (a pending
// record, a parked frame), kept in the order of the device table's walk, so a
// round-robin select finds the next one after its cursor in O(log n) instead
// of walking every entry.
//
// Membership mirrors a flag of the entry's part: whoever sets or clears that
// flag adds or removes the entry in the same step, under the lock that guards
// the flag, so the queue holds an entry exactly while its flag is set. The
// queue's own lock is the innermost of the library: nothing is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/device_entry.h"
#include "core/device_table.h"
#include "platform/platform.h"

namespace nuv {

class ReadyQueue {
public:
    void add(DeviceEntry &entry) {
        platform::LockGuard guard(lock_);
        entries_.emplace(entry.table_position, &entry);
    }
    void remove(const DeviceEntry &entry) {
        platform::LockGuard guard(lock_);
        entries_.erase(entry.table_position);
    }

    // The first queued entry that accept() takes, looking at every entry once
    // in walk order from just after position `after`, round to the entry at
    // `after` itself, which comes last. Null when none is taken. accept runs
    // under the queue's lock and must take no lock of its own.
    template <typename Accept>
    DeviceEntry *first_after(uint64_t after, Accept &&accept) const {
        platform::LockGuard guard(lock_);
        const auto split = entries_.upper_bound(after);
        for (auto it = split; it != entries_.end(); ++it)
            if (accept(*it->second)) return it->second;
        for (auto it = entries_.begin(); it != split; ++it)
            if (accept(*it->second)) return it->second;
        return nullptr;
    }

    size_t size() const {
        platform::LockGuard guard(lock_);
        return entries_.size();
    }

private:
    mutable platform::Lock lock_;
    std::map<uint64_t, DeviceEntry *> entries_ NUV_GUARDED_BY(lock_);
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
