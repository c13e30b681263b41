// The upload stream (message type 13): terminals push listings, downloaded
// files and frames through four channels per device, in windows of up to ten
// blocks. The handler itself is handle_stream (core/dispatch.h); this header
// gives the other feature folders what they need around it.
//
// Locking: the device's StreamChannels (push/stream_channels.h) with their
// sinks, and its ListingReply (files/listing_reply.h), are guarded by the
// device's stream lock, one of ten shared by every dev_id with the same
// remainder modulo 10. Under it the frame sink takes the frame inbox's lock,
// never the other way round. stream_seq and stream_seq_high are read and
// written under seq_lock (link reports reset them without the stream lock).
// The channels' offsets and the reply's length are atomics that waiters read
// without a lock.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/device_entry.h"
#include "platform/platform.h"
#include "push/stream_channels.h"
#include "push/stream_sink.h"

namespace nuv {

// Acknowledgement codes, host to terminal.
enum StreamAck : uint8_t {
    kAckNextOffset =
        2,          // start accepted (0), window written, or wrong window offset: the offset expected next
    kAckEnded = 3,  // transfer complete, start refused (0), or block on an ended channel: bytes accepted
    kAckNeverStarted = 4,  // block on a channel that never had a start
    kAckBadName = 5,       // the start's name was refused (sent before the code 3 refusal)
};

constexpr uint16_t kStreamAckBytes = 12;

// Builds and sends the 12-byte acknowledgement; the link server's result is
// not looked at.
void send_stream_ack(const DeviceEntry &entry, int channel, uint8_t code, uint32_t value, uint16_t token);

// For a host thread giving up on a transfer (inside with_dispatch_paused):
// takes the stream lock, closes the channel's file sink and unbinds it, without
// the end-of-transfer steps (the download stays unfinished, no frame is moved
// into place). The reply buffer sink of channel 0 is left alone.
void drop_stream_file(DeviceEntry &entry, int channel);

// For a host thread handing a channel a file it opened (a released frame):
// under the stream lock, the channel's count and window start afresh at offset
// 0 and the file becomes its sink, so blocks at offset 0 are taken whatever an
// abandoned attempt left. False, with nothing changed, when the channel
// already has a sink.
bool bind_stream_file(DeviceEntry &entry, int channel, FILE *file);

// The channel's sink at the time of the call, or null; for looking at which
// kind is bound. The pointer is not to be used once the stream lock is free.
const StreamSink *bound_sink(DeviceEntry &entry, int channel);

}  // namespace nuv
