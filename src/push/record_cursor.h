// A position in the device table for the round-robin scans of the select
// operations: either the head of a bucket (before its first entry) or one
// device entry. Entries are never removed, so a position stays valid for the
// life of the process and is read without the table lock.
//
// Not thread-safe by itself: each owner keeps its cursor under its own lock.
#pragma once

#include <atomic>

#include "core/device_table.h"

namespace nuv {

class TableCursor {
public:
    // The entry after this position: a bucket's first entry at its head, else
    // the next entry of the chain; null at the end of a chain or an empty bucket.
    DeviceEntry *following(const DeviceTable &table) const {
        return entry_ ? entry_->next.load(std::memory_order_acquire) : table.bucket_head(bucket_);
    }

    // One position on: into the chain while it goes on, else to the head of the
    // next bucket (255 wraps to 0).
    void advance(const DeviceTable &table) {
        if (DeviceEntry *next = following(table)) {
            entry_ = next;
            return;
        }
        entry_ = nullptr;
        bucket_ = (bucket_ + 1) % DeviceTable::kBuckets;
    }

    bool operator==(const TableCursor &) const = default;

private:
    int bucket_ = 0;
    DeviceEntry *entry_ = nullptr;
};

}  // namespace nuv
