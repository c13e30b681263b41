/*
 * Runs a timed network search and hands out its results. search_go empties the list, raises busy,
 * sends the search and sleeps while collect_search_answer appends what arrives; search_get then
 * removes one result per call from the head. search_lock keeps searches and takers apart, and
 * results_lock, taken inside it, guards the list against arriving answers.
 */
#include "device/discovery.h"

#include <atomic>
#include <cstring>
#include <new>

#include "NUV_link_api.h"
#include "core/link_server.h"
#include "core/runtime.h"
#include "device/connection.h"
#include "device/device_info.h"
#include "device/device_state.h"

namespace nuv {
namespace {

constexpr int32_t kMinSearchMs = 200;
constexpr uint16_t kSearchPort = 3350;
constexpr int32_t kSearchModeNetwork = 0;

SearchState &state() { return search_state(runtime()); }

// Frees every result; the caller holds results_lock or owns s alone.
void free_results(SearchResult *r) {
    while (r) {
        SearchResult *next = r->next;
        delete r;
        r = next;
    }
}

void discard_results(SearchState &s) {
    platform::LockGuard guard(s.results_lock);
    SearchResult *r = s.head;
    s.head = nullptr;
    // tail pointed into the last node, which is about to be freed.
    s.tail = &s.head;
    s.count.store(0);
    free_results(r);
}

// Unlinks the head and passes its ownership to the caller. count stays as it is, since it totals
// what the search stored, not what is left.
SearchResult *take_oldest(SearchState &s) {
    platform::LockGuard guard(s.results_lock);
    SearchResult *r = s.head;
    if (!r) return nullptr;
    s.head = r->next;
    if (!s.head) s.tail = &s.head;
    return r;
}

int32_t search_go(int32_t timeout) {
    // 50, 0 and -1 all become 200, so the cast below never turns a negative timeout into a huge
    // sleep.
    if (timeout < kMinSearchMs) timeout = kMinSearchMs;
    SearchState &s = state();
    platform::LockGuard guard(runtime().search_lock);
    s.busy.store(false);
    discard_results(s);
    // Raised once the old results are gone but before the search goes out, so that even the first
    // answer is accepted.
    s.busy.store(true);
    link_search(kSearchPort, kSearchModeNetwork, nullptr, search_callback);
    // search_lock stays held, so search_get on another thread blocks until the search ends.
    platform::sleep_ms(static_cast<uint32_t>(timeout));
    s.busy.store(false);
    return s.count.load();
}

int32_t search_get(int32_t *ret_devid, int32_t *ret_devtype, DeviceInfo *info) {
    // Checked before a result is taken, so a bad call loses none.
    if (!ret_devid || !ret_devtype || !info) return TESSEL_E_TIMEOUT;
    platform::LockGuard guard(runtime().search_lock);
    SearchResult *r = take_oldest(state());
    if (!r) return TESSEL_E_NO_DEVICE;
    std::memcpy(info, &r->info, sizeof(DeviceInfo));
    *ret_devid = r->info.dev_id;
    *ret_devtype = r->info.dev_type;
    delete r;
    return TESSEL_OK;
}

int32_t search_get_ex(int32_t *ret_devid, int32_t *ret_devtype, char *ret_devinfo) {
    if (!ret_devinfo) return TESSEL_E_TIMEOUT;
    DeviceInfo info;
    int32_t result = search_get(ret_devid, ret_devtype, &info);
    if (result == TESSEL_OK) write_device_line(info, TimeField::kNull, ret_devinfo, TESSEL_INFO_TEXT_SIZE);
    return result;
}

}  // namespace

bool search_running() {
    return state().busy.load();
}

bool collect_search_answer(uint32_t dev_id, const uint8_t *record) {
    SearchState &s = state();
    platform::LockGuard guard(s.results_lock);
    // Checked again under the lock: once the search has ended, nothing joins
    // a list that takers may be draining.
    if (!s.busy.load()) return false;
    // True although nothing is kept: the answer still belongs to the search.
    if (!record) return true;
    for (const SearchResult *r = s.head; r; r = r->next) {
        if (static_cast<uint32_t>(r->info.dev_id) == dev_id) return true;  // the first answer stays
    }
    SearchResult *r = s.fail_allocations.load() ? nullptr : new (std::nothrow) SearchResult;
    if (!r) return true;  // cannot be kept: dropped, and not counted
    fill_device_info(r->info, record);
    *s.tail = r;
    // tail is the link to fill next, &head for an empty list, so appending needs no special case.
    s.tail = &r->next;
    s.count.fetch_add(1);
    return true;
}

SearchState::~SearchState() {
    platform::LockGuard guard(results_lock);
    free_results(head);
}

}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_go(int32_t timeout) {
    return nuv::search_go(timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_get(int32_t *ret_devid, int32_t *ret_devtype,
                                                    DeviceInfo *info) {
    return nuv::search_get(ret_devid, ret_devtype, info);
}

// ret_devinfo must hold TESSEL_INFO_TEXT_SIZE bytes; it is written only on TESSEL_OK.
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_search_get_Ex(int32_t *ret_devid, int32_t *ret_devtype,
                                                       char *ret_devinfo) {
    return nuv::search_get_ex(ret_devid, ret_devtype, ret_devinfo);
}

}  // extern "C"
