// The device subsystem's share of the library object (core/runtime.h): the
// search results, the connect-wait list and Tessel_select_dev's position.
// Created on first use, freed with the library object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "NUV_link_api.h"
#include "core/feature_part.h"
#include "core/runtime.h"
#include "platform/platform.h"

namespace nuv {

struct SearchResult {
    DeviceInfo info;
    SearchResult *next = nullptr;
};

// - busy is written only by Tessel_search_go while it holds the runtime's
//   search_lock, and read without a lock by search_callback and the connects.
// - The result list is guarded by results_lock. Answers arrive on link server
//   threads, several at a time, so appends are serialised; the takers and the
//   discard at the start of a search take it too. It is innermost.
struct SearchState : FeaturePart {
    ~SearchState() override;

    std::atomic<bool> busy{false};
    platform::Lock results_lock;
    SearchResult *head NUV_GUARDED_BY(results_lock) = nullptr;  // oldest first
    SearchResult **tail NUV_GUARDED_BY(results_lock) = &head;
    std::atomic<int32_t> count{0};
    // Every later result allocation fails while set: how a test reaches the
    // path of an answer that cannot be stored.
    std::atomic<bool> fail_allocations{false};
};

// One node per address a Tessel_connect_dev waits on; address 0 marks a free
// node. Nodes are appended at the tail, reused, and freed only with the list.
struct ConnectWaiter {
    std::atomic<ConnectWaiter *> next{nullptr};
    std::atomic<uint32_t> address{0};  // as parse_ipv4_text gives it
    std::atomic<uint32_t> dev_id{0};   // from the search answer; 0 until one arrives
    platform::Event event{true};       // set by search_callback after it wrote dev_id and reply_locked
    std::atomic<int32_t> reply_locked{0};
};

// Nodes are taken and appended under the runtime's table_lock; search_callback
// walks the list without a lock, which is safe because nodes never go away
// while the library object lives and a new node becomes visible through one
// release store of the tail link after it is built.
struct ConnectWaiters : FeaturePart {
    ~ConnectWaiters() override;
    size_t size() const;

    std::atomic<ConnectWaiter *> head{nullptr};
};

// Tessel_select_dev's position: bucket index (256 = exhausted) in the high
// half, dev_id of the entry last returned (0 = none) in the low half. One
// atomic word, so concurrent walkers disturb each other's walk (they share it
// by design) but never read a torn position. No lock.
struct DeviceSelection : FeaturePart {
    std::atomic<uint64_t> cursor{0};
};

inline SearchState &search_state(const Runtime &rt) { return rt.search.get(); }
inline ConnectWaiters &connect_waiters(const Runtime &rt) { return rt.connect_waiters.get(); }
inline DeviceSelection &device_selection(const Runtime &rt) { return rt.device_selection.get(); }

}  // namespace nuv
