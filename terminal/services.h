// What every behaviour of a terminal shares: the send path, the clock, the
// timing settings, the behaviour faults and the trace notes. All behaviours of
// one terminal run under the terminal's one mutex (Behaviour::mutex_), so none
// of them locks anything itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "messages/catalogue.h"
#include "terminal/faults.h"
#include "terminal/retransmit_timer.h"
#include "terminal/wire.h"

namespace nuv::sim {

struct Timing {
    int retry_ms = 150;             // resend an unanswered window, pull, request or status
    // Windows, pulls and document requests are resent after the measured
    // round trip instead, never sooner than this nor later than retry_ms.
    int retry_floor_ms = 5;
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
    std::function<int64_t()> now_us;                // the same clock finer; unset: now_ms() * 1000
    std::function<void(const std::string &)> note;  // to the trace, when one is on
    // The status fields of type 1 (records held, files held, clock) into bytes 44-55.
    std::function<void(uint8_t *message)> fill_status;
    FaultInjector *faults = nullptr;
    Timing timing;

    int64_t micros() const { return now_us ? now_us() : now_ms() * 1000; }
    RetransmitTimer::Limits retransmit_limits() const {
        RetransmitTimer::Limits l;
        l.ceiling_us = int64_t{timing.retry_ms} * 1000;
        l.floor_us = std::min<int64_t>(int64_t{timing.retry_floor_ms} * 1000, l.ceiling_us);
        return l;
    }

    bool stalled(int windows_done) const {
        return faults && faults->config().stall_after_windows >= 0 &&
               windows_done >= faults->config().stall_after_windows;
    }
};

// Type bytes by the names the terminal's side uses (the catalogue names each
// type after the host's view).
constexpr uint8_t kTypeStatus = type_byte(MessageType::kStatus);
constexpr uint8_t kTypeDocument = type_byte(MessageType::kDocument);
constexpr uint8_t kTypeFirmware = type_byte(MessageType::kFirmware);
constexpr uint8_t kTypeCommandRet = type_byte(MessageType::kCommandReturn);
constexpr uint8_t kTypeCommandAnswer = type_byte(MessageType::kCommandReturnAnswer);
constexpr uint8_t kTypeStatusRequest = type_byte(MessageType::kStatusQuery);
constexpr uint8_t kTypeLock = type_byte(MessageType::kLock);
constexpr uint8_t kTypeFile = type_byte(MessageType::kFileRequest);
constexpr uint8_t kTypeRecord = type_byte(MessageType::kRecord);
constexpr uint8_t kTypeStream = type_byte(MessageType::kStream);
constexpr uint8_t kTypeUpload = type_byte(MessageType::kUpload);
constexpr uint8_t kTypeClockAck = type_byte(MessageType::kClock);
constexpr uint8_t kTypeCommand = type_byte(MessageType::kCommand);

constexpr size_t kStatusLength = 56;

}  // namespace nuv::sim
