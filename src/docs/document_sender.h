// The document sender's share of a device entry: the window of packets of the
// running document transfer. Driven by the type 1 handler (one at a time per
// device through busy row 0) while the host thread that started the transfer
// holds the entry's request_lock; the atomics are what the host thread reads
// while the handler runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/device_entry.h"
#include "core/feature_part.h"

namespace nuv {

constexpr int kDocPackets = 10;
constexpr int kDocPacketBytes = 1044;

struct DocumentSender : FeaturePart {
    std::atomic<int32_t> phase{0};
    std::atomic<FILE *> file{nullptr};
    uint32_t size = 0;
    uint8_t start[256] = {};
    uint16_t start_len = 0;
    uint8_t packets[kDocPackets][kDocPacketBytes] = {};
    int32_t packet_len[kDocPackets] = {};
    int32_t packet_count = 0;
    std::atomic<int32_t> position{0};
    std::atomic<int32_t> transfer_id{0};
};

inline DocumentSender &document_sender(const DeviceEntry &entry) { return entry.document_sender.get(); }

}  // namespace nuv
