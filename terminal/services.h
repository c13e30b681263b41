// What every behaviour of a terminal shares: the send path, the clock, the
// timing settings, the behaviour faults and the trace notes. All behaviours of
// one terminal run under the terminal's one mutex (Behaviour::mutex_), so none
// of them locks anything itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "terminal/faults.h"
#include "terminal/wire.h"

namespace nuv::sim {

struct Timing {
    int retry_ms = 150;             // resend an unanswered window, pull, request or status
    int record_retry_ms = 400;      // resend an unacknowledged record
    int frame_retry_ms = 800;       // repeat a frame start that waits for its release
    int status_interval_ms = 3000;  // a status message this often
    int give_up_tries = 80;         // resends without progress before a transfer is dropped
    int stream_window = 10;         // blocks per window of an upload stream (1..10)
    int document_window = 8;        // packets asked for per document window (1..10)
};

struct Services {
    std::function<int32_t(const Bytes &)> send;  // the number it went under; 0 when not linked
    std::function<bool()> linked;
    std::function<int64_t()> now_ms;                // monotonic
    std::function<void(const std::string &)> note;  // to the trace, when one is on
    // The status fields of type 1 (records held, files held, clock) into bytes 44-55.
    std::function<void(uint8_t *message)> fill_status;
    FaultInjector *faults = nullptr;
    Timing timing;

    bool stalled(int windows_done) const {
        return faults && faults->config().stall_after_windows >= 0 &&
               windows_done >= faults->config().stall_after_windows;
    }
};

// Message types of the terminal's side.
enum : uint8_t {
    kTypeStatus = 1,
    kTypeDocument = 2,
    kTypeFirmware = 4,
    kTypeCommandRet = 5,
    kTypeCommandAnswer = 6,
    kTypeStatusRequest = 7,
    kTypeLock = 10,
    kTypeFile = 11,
    kTypeRecord = 12,
    kTypeStream = 13,
    kTypeUpload = 14,
    kTypeClockAck = 15,
    kTypeCommand = 16,
};

constexpr size_t kStatusLength = 56;

}  // namespace nuv::sim
