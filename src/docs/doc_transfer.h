// The windowed document transfer: Tessel_send_docfile on the caller's thread
// and the type 1 handler (handle_status_and_document, dispatch.h) on the link
// server's threads. The pieces below are shared with the named documents and
// with tests of the message layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/device_entry.h"
#include "docs/document_sender.h"

namespace nuv {

constexpr size_t kDocStartBytes = sizeof(DocumentSender::start);
constexpr size_t kDocNameMax = 126;      // longest device file name a start carries
constexpr size_t kDocPacketData = 1024;  // data bytes per packet
constexpr size_t kDocPacketHeader = 16;
constexpr uint32_t kNoWindowPosition = 0x0FFFFFFF;  // written when sending begins: no first request repeats

// Document kinds a start carries, chosen by the caller's file_type.
enum DocKind : uint8_t {
    kDocKindNamed = 1,   // file_type 1
    kDocKindPhoto = 2,   // file_type 3
    kDocKindFinger = 3,  // file_type 10..19
    kDocKindNamed4 = 4,  // file_type 2
};

// Fills out (kDocStartBytes, zeroed here) with the document start for a
// transfer; returns its length, or 0 when the arguments cannot make one: an
// unknown file_type, a missing or too long name (kinds 1 and 4), or no
// LinkDeviceRecord to copy from (kinds 2 and 3).
uint16_t build_document_start(uint8_t *out, int32_t file_type, const char *file_name, uint32_t size,
                              uint32_t transfer_id, const uint8_t *device_record);

}  // namespace nuv
