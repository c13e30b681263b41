#include "core/dispatch.h"
#include "core/op_state.h"
#include "device/status.h"

namespace nuv {

namespace {
constexpr size_t kRecordsOffset = 44;
constexpr size_t kFilesOffset = 48;
constexpr size_t kTimeOffset = 52;

// A negative count means the terminal did not report it this time.
void store_count(std::atomic<int32_t> &field, const MessageReader &msg, size_t offset) {
    if (!msg.covers(offset + 4)) return;
    const int32_t count = msg.i32(offset);
    if (count >= 0 && count != field.load()) field.store(count);
}
}  // namespace

void apply_device_status(DeviceEntry &entry, const MessageReader &msg) {
    // The counts go in before a pending status query is woken, so a host that
    // asks for them right after the query sees those of the same answer.
    store_count(entry.remain_record, msg, kRecordsOffset);
    store_count(entry.remain_file, msg, kFilesOffset);
    if (!msg.covers(kTimeOffset + 4)) return;
    const uint32_t device_time = msg.u32(kTimeOffset);
    if (device_time == 0) return;
    entry.device_time.store(device_time);
    settle_op(entry, kOpStatusQuery, kOpIdle);
}

}  // namespace nuv
