/*
 * Keeps each device entry in a bucket chain, which fixes the walk order, and each nonzero dev_id
 * also in an open-addressed index that answers lookups. Lookups take no lock: they follow pointers
 * loaded with acquire that writers stored with release. Creation runs under the runtime's
 * table_lock, linking the chain first and the index second. When an insertion would leave the
 * index more than half full, a doubled copy is filled and published first.
 */
#include "core/device_table.h"

#include "core/runtime.h"

namespace nuv {

namespace {
constexpr int kFirstIndexBits = 9;  // 512 slots: a small site never grows
}  // namespace

DeviceTable::Index::Index(int b) : bits(b), slots(new std::atomic<DeviceEntry *>[size_t{1} << b]) {
    // Relaxed stores are enough, since no reader can reach this index before index_ is stored with
    // release.
    for (size_t i = 0; i < (size_t{1} << b); ++i) slots[i].store(nullptr, std::memory_order_relaxed);
}

DeviceTable::DeviceTable() : newest_(std::make_unique<Index>(kFirstIndexBits)) {
    index_.store(newest_.get(), std::memory_order_release);
}

DeviceEntry *DeviceTable::find(uint32_t dev_id) const {
    if (dev_id == 0) return nullptr;
    const Index *index = index_.load(std::memory_order_acquire);
    const size_t mask = (size_t{1} << index->bits) - 1;
    // The index is never more than half full, so the probe meets an empty slot.
    for (size_t i = slot_of(dev_id, index->bits);; i = (i + 1) & mask) {
        DeviceEntry *e = index->slots[i].load(std::memory_order_acquire);
        if (!e) return nullptr;
        if (e->dev_id == dev_id) return e;
    }
}

size_t DeviceTable::index_capacity() const {
    return size_t{1} << index_.load(std::memory_order_acquire)->bits;
}

// Does not look for duplicates and needs at least one empty slot, or the probe would not end;
// find_or_create ensures both.
void DeviceTable::place(Index &index, DeviceEntry *entry) {
    const size_t mask = (size_t{1} << index.bits) - 1;
    size_t i = slot_of(entry->dev_id, index.bits);
    while (index.slots[i].load(std::memory_order_relaxed)) i = (i + 1) & mask;
    index.slots[i].store(entry, std::memory_order_release);
}

void DeviceTable::grow() {
    Index &old = *newest_;
    auto bigger = std::make_unique<Index>(old.bits + 1);
    const size_t old_size = size_t{1} << old.bits;
    for (size_t i = 0; i < old_size; ++i) {
        // Slots are recomputed because the wider index uses one more hash bit: dev_id 1 moves from
        // slot 316 of 512 to slot 632 of 1024.
        if (DeviceEntry *e = old.slots[i].load(std::memory_order_relaxed)) place(*bigger, e);
    }
    bigger->older = std::move(newest_);
    newest_ = std::move(bigger);
    // Published only when complete: a reader sees the old index or the whole new one.
    index_.store(newest_.get(), std::memory_order_release);
}

DeviceEntry *DeviceTable::find_or_create(uint32_t dev_id) {
    platform::LockGuard guard(runtime().table_lock);
    if (dev_id == 0) {
        // Never indexed (find refuses it), but kept once in its bucket as before.
        for (DeviceEntry *e = heads_[0].load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) {
            if (e->dev_id == 0) return e;
        }
    } else if (DeviceEntry *e = find(dev_id)) {
        return e;
    }
    auto *entry = new DeviceEntry(dev_id, static_cast<int32_t>(prng_next() + 1), runtime().seq_lock);
    const size_t bucket = dev_id % kBuckets;
    const uint32_t before = bucket_sizes_[bucket].load(std::memory_order_relaxed);
    // Set before the entry is linked in, so walkers see it complete. For dev_id 261 with two
    // entries already in bucket 5, it is (5 << 32) + 3.
    entry->table_position = head_position(static_cast<int>(bucket)) + before + 1;
    std::atomic<DeviceEntry *> &link = tails_[bucket] ? tails_[bucket]->next : heads_[bucket];
    link.store(entry, std::memory_order_release);
    tails_[bucket] = entry;
    // Raised after the link, so position_after does not step to an entry that a walk cannot reach
    // yet.
    bucket_sizes_[bucket].store(before + 1, std::memory_order_release);
    if (dev_id != 0) {
        // With 512 slots, the 256th entry still fits (512 > 512 is false) and the 257th doubles
        // the index.
        if ((count_ + 1) * 2 > (size_t{1} << newest_->bits)) grow();
        place(*newest_, entry);
        ++count_;
    }
    return entry;
}

DeviceTable::~DeviceTable() {
    for (auto &head : heads_) {
        DeviceEntry *e = head.exchange(nullptr);
        while (e) {
            DeviceEntry *next = e->next.load();
            delete e;
            e = next;
        }
    }
}

}  // namespace nuv
