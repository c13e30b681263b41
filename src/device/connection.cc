#include "device/connection.h"

#include <atomic>
#include <new>

#include "NUV_link_api.h"
#include "core/link_record.h"
#include "core/link_server.h"
#include "core/op_state.h"
#include "core/runtime.h"
#include "core/text.h"
#include "device/device_state.h"
#include "device/discovery.h"

namespace nuv {
namespace {

constexpr int32_t kMinTimeoutMs = 10;
constexpr int32_t kDefaultTimeoutMs = 1000;
constexpr int32_t kSearchModeDirected = 2;
constexpr uint32_t kAnyAddress = 0xFFFFFFFF;
constexpr uint8_t kLockStateLocked = 2;

// The node a connect to address is to use: the first one holding that
// address or free, else a new one. Null only when no memory can be had.
ConnectWaiter *waiter_get(uint32_t address) {
    platform::LockGuard guard(runtime().table_lock);
    std::atomic<ConnectWaiter *> *link = &connect_waiters(runtime()).head;
    for (ConnectWaiter *n = link->load(std::memory_order_acquire); n;
         n = n->next.load(std::memory_order_acquire)) {
        const uint32_t held = n->address.load();
        if (held == address || held == 0) {
            n->dev_id.store(0);
            n->address.store(address);
            return n;  // reply_locked keeps its value; every answer rewrites it
        }
        link = &n->next;
    }
    auto *n = new (std::nothrow) ConnectWaiter();
    if (!n) return nullptr;
    n->address.store(address);
    link->store(n, std::memory_order_release);
    return n;
}

ConnectWaiter *waiter_find(uint32_t address) {
    for (ConnectWaiter *n = connect_waiters(runtime()).head.load(std::memory_order_acquire); n;
         n = n->next.load(std::memory_order_acquire)) {
        if (n->address.load() == address) return n;
    }
    return nullptr;
}

int32_t connect_timeout(int32_t timeout) {
    return timeout < kMinTimeoutMs ? kDefaultTimeoutMs : timeout;
}

// Marks the entry linking and asks the link server to link it, twice at most.
// True when a link report arrived (op_state back to 0).
bool link_entry(DeviceEntry &entry, uint32_t address, uint16_t port, int32_t half) {
    entry.op_state.store(kOpLinking);
    entry.op_event.reset();
    entry.last_seen.store(0);
    link_kill(entry.dev_id);
    link_linkto(entry.dev_id, address, port);
    entry.op_event.wait(half);
    if (entry.op_state.load() != kOpIdle) {
        link_linkto(entry.dev_id, address, port);
        entry.op_event.wait(half);
    }
    return entry.op_state.load() == kOpIdle;
}

int32_t connect_dev(const char *dev_ip, int32_t dev_port, int32_t timeout) {
    // No address text at all: nothing to search for, and the link server is
    // not handed a null text for a directed search.
    if (!dev_ip) return TESSEL_E_NO_DEVICE;
    const int32_t half = connect_timeout(timeout) / 2;
    const uint32_t address = parse_ipv4_text(dev_ip);
    const uint16_t port = static_cast<uint16_t>(dev_port);

    // During a network-wide search every answer goes to the results.
    while (search_running()) platform::sleep_ms(1);

    ConnectWaiter *node = waiter_get(address);
    if (!node) return TESSEL_E_NO_DEVICE;
    node->event.reset();
    link_search(port, kSearchModeDirected, dev_ip, search_callback);
    node->event.wait(half);
    if (node->dev_id.load() == 0) {
        link_search(port, kSearchModeDirected, dev_ip, search_callback);
        node->event.wait(half);
    }
    // Read before the node is released: once free it may serve another connect.
    const uint32_t dev_id = node->dev_id.load();
    const bool locked = node->reply_locked.load() == 1;
    // Released only while it still holds our address: a connect to the same
    // address may have freed it already and another connect taken it since.
    uint32_t ours = address;
    const bool still_ours = node->address.compare_exchange_strong(ours, 0);
    if (dev_id == 0 || !still_ours) return TESSEL_E_NO_DEVICE;

    DeviceEntry *entry = runtime().table.find_or_create(dev_id);
    if (!link_entry(*entry, address, port, half)) return locked ? TESSEL_E_REFUSED : TESSEL_E_TIMEOUT;
    entry->relink_ip.store(address);
    entry->relink_port.store(port);
    return static_cast<int32_t>(dev_id);
}

int32_t connect_noip(int32_t dev_id, int32_t dev_port, int32_t timeout) {
    const int32_t half = connect_timeout(timeout) / 2;
    if (dev_id == 0) return TESSEL_E_NO_DEVICE;
    DeviceEntry *entry = runtime().table.find_or_create(static_cast<uint32_t>(dev_id));
    // The link server finds the terminal itself; relink_ip and relink_port stay as they are.
    if (!link_entry(*entry, kAnyAddress, static_cast<uint16_t>(dev_port), half)) return TESSEL_E_TIMEOUT;
    return dev_id;
}

int32_t disconnect_dev(int32_t dev_id) {
    DeviceEntry *entry = runtime().table.find(static_cast<uint32_t>(dev_id));
    if (!entry) return TESSEL_E_NO_DEVICE;
    entry->last_seen.store(0);
    link_kill(entry->dev_id);
    // A message the link server was delivering while the link was killed may
    // have stamped last_seen again; the terminal is gone all the same.
    entry->last_seen.store(0);
    // The keep-alive relinks only entries that still hold both.
    entry->relink_ip.store(0);
    entry->relink_port.store(0);
    return TESSEL_OK;
}

}  // namespace

uint32_t parse_ipv4_text(const char *text) {
    if (!after_nth(text, '.', 3)) return 0;
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        address = address << 8 | static_cast<uint32_t>(decimal_value(after_nth(text, '.', part)));
    }
    return address;
}

int32_t VANTO_CALL search_callback(uint32_t dev_id, const uint8_t *record, uint32_t ip, uintptr_t,
                                   uintptr_t) {
    if (search_running() && collect_search_answer(dev_id, record)) return 0;
    if (!record) return 0;
    ConnectWaiter *node = waiter_find(ip);
    if (!node) return 0;  // nobody waits on that address
    const LinkRecord r(record);
    node->reply_locked.store(r.lock_state() == kLockStateLocked ? 1 : 0);
    node->dev_id.store(r.device_id());
    node->event.set();
    return 0;
}

ConnectWaiters::~ConnectWaiters() {
    ConnectWaiter *n = head.load();
    while (n) {
        ConnectWaiter *next = n->next.load();
        delete n;
        n = next;
    }
}

size_t ConnectWaiters::size() const {
    size_t n = 0;
    for (ConnectWaiter *w = head.load(); w; w = w->next.load()) ++n;
    return n;
}

}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_connect_dev(const char *dev_ip, int32_t dev_port, int32_t timeout) {
    return nuv::connect_dev(dev_ip, dev_port, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_connect_noip(int32_t dev_id, int32_t dev_port, int32_t timeout) {
    return nuv::connect_noip(dev_id, dev_port, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_disconnect_dev(int32_t dev_id) {
    return nuv::disconnect_dev(dev_id);
}

}  // extern "C"
