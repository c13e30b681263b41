#include "core/device_table.h"

#include "core/runtime.h"

namespace nuv {

DeviceEntry *DeviceTable::find(uint32_t dev_id) const {
    if (dev_id == 0) return nullptr;
    for (DeviceEntry *e = heads_[dev_id % kBuckets].load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->dev_id == dev_id) return e;
    }
    return nullptr;
}

DeviceEntry *DeviceTable::find_or_create(uint32_t dev_id) {
    platform::LockGuard guard(runtime().table_lock);
    std::atomic<DeviceEntry *> *link = &heads_[dev_id % kBuckets];
    for (DeviceEntry *e = link->load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) {
        if (e->dev_id == dev_id) return e;
        link = &e->next;
    }
    auto *entry = new DeviceEntry(dev_id, static_cast<int32_t>(prng_next() + 1), runtime().seq_lock);
    link->exchange(entry, std::memory_order_acq_rel);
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
