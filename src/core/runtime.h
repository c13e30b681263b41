// The library object: all of the library's state, owned in one place. It
// exists from the first use (in practice: load), so an export called before
// Tessel_init finds empty tables instead of uncreated locks. Nothing is torn
// down while the process lives; tests start each case on a fresh one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/device_table.h"
#include "core/feature_part.h"
#include "core/ready_queue.h"
#include "core/spin.h"
#include "platform/platform.h"

namespace nuv {

constexpr int kBusyRows = 4;
constexpr int kMaxSlotRowLen = 256;

enum BusyRow : int {
    kRowDocument = 0,  // type 1
    kRowRecord = 1,    // type 12
    kRowFirmware = 2,  // type 4
    kRowUpload = 3,    // type 14
};

struct SearchState;
struct ConnectWaiters;
struct DeviceSelection;
struct RecordDelivery;
struct FrameCapture;

struct Runtime {
    Runtime() = default;
    Runtime(const Runtime &) = delete;
    Runtime &operator=(const Runtime &) = delete;

    std::atomic<int32_t> initialised{0};
    // Its address is handed to the link server, which reads it at each
    // handshake; Tessel_set_agent_key rewrites it in place without a lock.
    uint8_t agent_key[16] = {};
    std::atomic<uint32_t> prng_state{0};
    std::atomic<int32_t> doc_counter{0};

    // Busy-slot rows: a slot holds the dev_id a handler works on, or 0. Only the
    // first slot_row_len slots of each row are used (0 before Tessel_init, so no
    // claim succeeds before it).
    std::atomic<int32_t> slot_row_len{0};
    std::array<std::array<std::atomic<uint32_t>, kMaxSlotRowLen>, kBusyRows> busy_rows{};
    std::array<platform::Lock, kBusyRows> busy_row_locks;

    // Lock order, outermost first; a lock may be taken while holding only
    // locks above it:
    //   1. an entry's request_lock (DeviceEntry): host threads, one request or
    //      transfer at a time;
    //      wait_online_lock, search_lock and the select locks of the record and
    //      frame parts (push/push_state.h): one export each, never taken by
    //      callbacks, never two at once;
    //   2. a stream lock (stream_locks, by dev_id % 10): the stream handler and
    //      host threads that bind, drop or read a channel's sink or reply;
    //   3. held for one step and never while another library lock is taken
    //      under them, but for 4: a record inbox's or frame inbox's lock, the
    //      autosave lock (push/push_state.h), the search results lock
    //      (device/device_state.h), seq_lock, table_lock, the busy-row locks;
    //   4. innermost: a ready queue's lock (core/ready_queue.h), under an
    //      inbox lock, the stream lock or wait_online_lock.
    // Callbacks take only 2 to 4.
    platform::Lock seq_lock;    // every sequence mark of every entry
    platform::Lock table_lock;  // entry creation and the connect-wait list
    std::array<platform::Lock, 10> stream_locks;
    platform::Lock wait_online_lock, search_lock;

    platform::Event record_event_any{true}, frame_event_any{true}, online_event{true};
    // The entries whose came_online is set, in table order, so that
    // Tessel_get_wait_online takes the first without walking the table. The
    // flag is an atomic set by the link callback without a lock: the callback
    // sets it and then adds the entry; the wait clears it, removes the entry
    // and adds it back when the flag came again meanwhile.
    ReadyQueue came_online_ready;

    // The number of operations that gave up on a transfer and are closing its
    // file (DispatchPause); callbacks wait in receive_callback while it is not 0.
    std::atomic<int32_t> dispatch_pause{0};

    // The spin of host waits (core/spin.h): set by Tessel_init from the
    // setting, marked by receive_callback for each message; atomics inside.
    SpinPolicy spin;

    // Whether Tessel_init starts the keep-alive thread; tests drive passes by hand.
    std::atomic<bool> start_keepalive{true};
    std::atomic<bool> keepalive_running{false};

    DeviceTable table;

    // The feature subsystems' shares, created on first use (each header says
    // what guards its fields).
    FeatureSlot<SearchState> search;                 // device/device_state.h
    FeatureSlot<ConnectWaiters> connect_waiters;     // device/device_state.h
    FeatureSlot<DeviceSelection> device_selection;   // device/device_state.h
    FeatureSlot<RecordDelivery> record_delivery;     // push/push_state.h
    FeatureSlot<FrameCapture> frame_capture;         // push/push_state.h
};

Runtime &runtime();

// Upper-case hex pairs into out (at most 16 bytes); returns the bytes written.
// Bytes past the converted ones keep their value.
int parse_hex_key(const char *text, uint8_t out[16]);
// Twice the processors, clamped to 1..256.
int32_t slot_row_len_for(int processors);
// One step of the 16-bit generator; callers add 1.
uint32_t prng_next();

// Replaces the library object by a fresh one, as at load, and frees the old
// one with its entries (the link server binding is kept). For tests, with no
// other thread in the library.
void start_fresh_runtime();

}  // namespace nuv
