// Status exports: online state, remaining counts, newly linked terminals and
// the walk over online or offline terminals.
#include <atomic>
#include <cstring>

#include "NUV_link_api.h"
#include "core/online.h"
#include "core/op_state.h"
#include "core/request.h"
#include "core/runtime.h"
#include "device/device_info.h"
#include "device/device_state.h"
#include "device/packed_time.h"

namespace nuv {

namespace {

constexpr int kCursorExhausted = DeviceTable::kBuckets;


uint64_t make_cursor(int bucket, uint32_t last_id) {
    return static_cast<uint64_t>(static_cast<uint32_t>(bucket)) << 32 | last_id;
}

// Where a walk resumes in its bucket: after the entry last returned, or at
// the head when there is none.
DeviceEntry *resume_point(const DeviceTable &table, int bucket, uint32_t last_id) {
    DeviceEntry *e = table.bucket_head(bucket);
    if (last_id == 0) return e;
    for (DeviceEntry *p = e; p; p = p->next.load(std::memory_order_acquire)) {
        if (p->dev_id == last_id) return p->next.load(std::memory_order_acquire);
    }
    return e;  // entries are never removed, so this is only reached after a test reset
}

// Result of Tessel_get_online; filled tells whether info was written.
int32_t online_status(int32_t dev_id, int32_t mode, DeviceInfo *info, int32_t timeout, bool *filled) {
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    int32_t result;
    if (mode == 0) {
        result = is_online(*entry) ? 1 : 0;
    } else {
        uint8_t request[3] = {7, 0, 2};
        platform::LockGuard guard(entry->request_lock);
        result =
            exchange(*entry, request, sizeof request, RequestSpec{kOpStatusQuery, false}, timeout) == kOpIdle
                ? 1
                : 0;
    }
    // Filled whatever the result: a silent terminal still shows what the link
    // server last reported about it.
    if (info) {
        if (uint8_t *record = entry->device_record.load()) {
            fill_device_info(*info, record);
            format_packed_time(entry->device_time.load(), info->dev_time, sizeof info->dev_time);
            if (filled) *filled = true;
        }
    }
    return result;
}

int32_t online_line(int32_t dev_id, int32_t mode, char *ret_devinfo, int32_t timeout) {
    DeviceInfo info{};
    bool filled = false;
    const int32_t result = online_status(dev_id, mode, &info, timeout, &filled);
    if (ret_devinfo) {
        ret_devinfo[0] = '\0';
        if (result == 1 && filled) write_device_line(info, TimeField::kDeviceTime, ret_devinfo);
    }
    return result;
}

int32_t get_remain(int32_t dev_id, int32_t *remain_record, int32_t *remain_file) {
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (remain_record) *remain_record = entry->remain_record.load();
    if (remain_file) *remain_file = entry->remain_file.load();
    return TESSEL_OK;
}

int32_t wait_online(int32_t *dev_id, int32_t timeout) {
    // Nowhere to report a device: keep its came_online for a call that can.
    if (!dev_id) return TESSEL_E_TIMEOUT;
    Runtime &rt = runtime();
    platform::LockGuard guard(rt.wait_online_lock);
    for (int scan = 0;; ++scan) {
        // Reset before the scan: a link report after it sets the event again,
        // so the wait below cannot miss it.
        rt.online_event.reset();
        // The first entry in table order whose flag this call clears.
        DeviceEntry *found = rt.came_online_ready.first_after(DeviceTable::head_position(0), [](DeviceEntry &e) {
            int32_t raised = 1;
            return e.came_online.compare_exchange_strong(raised, 0);
        });
        if (found) {
            rt.came_online_ready.remove(*found);
            // A link report between the clearing and the removal left its flag
            // set with the entry out of the queue: put it back.
            if (found->came_online.load() == 1) rt.came_online_ready.add(*found);
            *dev_id = static_cast<int32_t>(found->dev_id);
            return TESSEL_OK;
        }
        if (scan == 1) return TESSEL_E_TIMEOUT;
        rt.online_event.wait(timeout);
    }
}

int32_t select_dev(int32_t mode, int32_t goto_first) {
    if (goto_first != 0) {
        device_selection(runtime()).cursor.store(make_cursor(0, 0));
        return 0;
    }
    const uint64_t cursor = device_selection(runtime()).cursor.load();
    const int start_bucket = static_cast<int>(cursor >> 32);
    const uint32_t last_id = static_cast<uint32_t>(cursor);
    const DeviceTable &table = runtime().table;
    for (int bucket = start_bucket; bucket < DeviceTable::kBuckets; ++bucket) {
        DeviceEntry *e =
            bucket == start_bucket ? resume_point(table, bucket, last_id) : table.bucket_head(bucket);
        for (; e; e = e->next.load(std::memory_order_acquire)) {
            if (e->dev_id == 0) continue;
            const bool online = is_online(*e);
            if ((mode == 1 && online) || (mode == 2 && !online)) {
                device_selection(runtime()).cursor.store(make_cursor(bucket, e->dev_id));
                return static_cast<int32_t>(e->dev_id);
            }
        }
    }
    device_selection(runtime()).cursor.store(make_cursor(kCursorExhausted, 0));
    return 0;
}

}  // namespace
}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_online(int32_t dev_id, int32_t mode, DeviceInfo *info,
                                                    int32_t timeout) {
    return nuv::online_status(dev_id, mode, info, timeout, nullptr);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_onlineEx(int32_t dev_id, int32_t mode, char *ret_devinfo,
                                                      int32_t timeout) {
    return nuv::online_line(dev_id, mode, ret_devinfo, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_remain(int32_t dev_id, int32_t *remain_record,
                                                    int32_t *remain_file) {
    return nuv::get_remain(dev_id, remain_record, remain_file);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_wait_online(int32_t *dev_id, int32_t timeout) {
    return nuv::wait_online(dev_id, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_dev(int32_t mode, int32_t goto_first) {
    return nuv::select_dev(mode, goto_first);
}

}  // extern "C"
