// The message catalogue: the sixteen application message types, what each
// carries in either direction and the sequence channel a terminal's message of
// that type is filtered on. The library, the terminal simulator and the fuzz
// targets all take type bytes from here, so a type is named the same
// everywhere. Header only and free of the library's other headers, so the
// simulator can use it without linking the library.
#pragma once

#include <array>
#include <cstdint>

namespace nuv {

enum class MessageType : uint8_t {
    kStatus = 1,            // in: device status, document acknowledgements; out: host status, clock, idle reply
    kDocument = 2,          // in: remaining record and file counts; out: document start, data, cancel
    kReserved3 = 3,         // ignored
    kFirmware = 4,          // in: firmware chunk request; out: announcement and chunks
    kCommandReturn = 5,     // out: command with return
    kCommandReturnAnswer = 6,  // in: answer to a command with return
    kStatusQuery = 7,       // out: status query
    kReserved8 = 8,         // ignored
    kReserved9 = 9,         // ignored
    kLock = 10,             // in: lock answer; out: lock or unlock
    kFileRequest = 11,      // out: file operation request
    kRecord = 12,           // in: record; out: record acknowledgement
    kStream = 13,           // in: stream start or block; out: stream acknowledgement
    kUpload = 14,           // in: upload chunk request; out: upload request and chunks
    kClock = 15,            // in: answer to a clock setting
    kCommand = 16,          // in: command answer; out: command
};

constexpr int kMessageTypes = 16;

// The channel whose sequence mark filters repeats of a type. kStream is kept
// by the stream handler itself; kNone types are not handled inbound at all.
enum class SeqChannel : uint8_t {
    kNone,
    kControl,        // types 2, 10, 15, 16
    kStatus,         // type 1
    kPull,           // types 4, 14
    kCommandReturn,  // type 6
    kRecord,         // type 12
    kStream,         // type 13
};

struct MessageInfo {
    MessageType type;
    SeqChannel channel;  // of the terminal's message of this type
    const char *name;
};

inline constexpr std::array<MessageInfo, kMessageTypes> kMessageCatalogue{{
    {MessageType::kStatus, SeqChannel::kStatus, "status"},
    {MessageType::kDocument, SeqChannel::kControl, "document"},
    {MessageType::kReserved3, SeqChannel::kNone, "reserved 3"},
    {MessageType::kFirmware, SeqChannel::kPull, "firmware"},
    {MessageType::kCommandReturn, SeqChannel::kNone, "command with return"},
    {MessageType::kCommandReturnAnswer, SeqChannel::kCommandReturn, "command return answer"},
    {MessageType::kStatusQuery, SeqChannel::kNone, "status query"},
    {MessageType::kReserved8, SeqChannel::kNone, "reserved 8"},
    {MessageType::kReserved9, SeqChannel::kNone, "reserved 9"},
    {MessageType::kLock, SeqChannel::kControl, "lock"},
    {MessageType::kFileRequest, SeqChannel::kNone, "file request"},
    {MessageType::kRecord, SeqChannel::kRecord, "record"},
    {MessageType::kStream, SeqChannel::kStream, "stream"},
    {MessageType::kUpload, SeqChannel::kPull, "upload"},
    {MessageType::kClock, SeqChannel::kControl, "clock"},
    {MessageType::kCommand, SeqChannel::kControl, "command"},
}};

constexpr uint8_t type_byte(MessageType type) { return static_cast<uint8_t>(type); }

// The entry of a type byte, or null outside 1..16.
constexpr const MessageInfo *message_info(uint8_t type) {
    if (type < 1 || type > kMessageTypes) return nullptr;
    return &kMessageCatalogue[type - 1];
}

// The catalogue is indexed by type byte - 1; a misplaced row would hand one
// type another's channel.
constexpr bool catalogue_in_order() {
    for (int i = 0; i < kMessageTypes; ++i)
        if (type_byte(kMessageCatalogue[static_cast<size_t>(i)].type) != i + 1) return false;
    return true;
}
static_assert(catalogue_in_order());

}  // namespace nuv
