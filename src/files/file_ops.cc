// Listing, creating, deleting and renaming files on a terminal: the file
// request exchange, the reply buffer that the upload stream fills, and the
// entry-by-entry reading of a listing.
#include <cstring>
#include <memory>
#include <string>

#include "NUV_link_api.h"
#include "core/bytes.h"
#include "core/dispatch.h"
#include "core/op_state.h"
#include "core/request.h"
#include "core/text.h"
#include "files/file_request.h"
#include "files/listing.h"
#include "files/listing_reply.h"
#include "files/stream_sinks.h"
#include "messages/catalogue.h"
#include "push/upload_stream.h"

namespace nuv {

namespace {

// How long a reply that has started may still take, beyond the two waits.
constexpr int32_t kReplyGraceMs = 1000;

// Adds in 64 bits so that a time-out near INT32_MAX is capped instead of overflowing. A negative
// time-out counts as 0: -1 gives 1000 ms, 5000 gives 6000 ms.
int32_t reply_wait_ms(int32_t timeout) {
    const int64_t ms = static_cast<int64_t>(timeout < 0 ? 0 : timeout) + kReplyGraceMs;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// A request of the listing and change kinds: 0 after the reply ended, -2
// without one, -3 for a text that does not fit.
int32_t change_request(DeviceEntry &entry, uint8_t code, const std::string &text, int32_t timeout) {
    uint8_t message[kFileRequestBytes];
    const uint16_t length = build_file_request(message, code, text, kFileRequestMaxText);
    // Refused before request_lock is taken and before the old reply is forgotten, so a text that
    // is too long leaves the current listing readable.
    if (length == 0) return TESSEL_E_REFUSED;
    return run_file_request(entry, message, length, timeout);
}

}  // namespace

uint16_t build_file_request(uint8_t (&buffer)[kFileRequestBytes], uint8_t code, std::string_view text,
                            size_t max_text) {
    MessageWriter out(buffer, sizeof buffer);
    if (text.size() > max_text) return 0;
    out.u8(0, type_byte(MessageType::kFileRequest));
    out.u8(2, 1);
    out.u8(3, code);
    if (!out.text(kFileRequestTextOffset, text)) return 0;
    // The length covers the 8 bytes before the text, the text and 4 zero bytes after it: "1,/a,"
    // has 5 characters and makes 17. The longest download text gives 1483 + 12 = 1495, still
    // inside the buffer.
    return static_cast<uint16_t>(text.size() + 12);
}

// Length and cursor change together under the stream lock, so a stream handler or reader holding
// it never sees one without the other. The buffer itself is kept for the next reply.
void forget_listing(DeviceEntry &entry) {
    ListingReply &reply = listing_reply(entry);
    platform::LockGuard guard(reply.lock);
    reply.length.store(0);
    reply.cursor = nullptr;
}

int32_t run_file_request(DeviceEntry &entry, uint8_t *message, uint16_t length, int32_t timeout) {
    // Held from clearing the old text to the end of the wait, so neither another file request nor
    // a listing read on this device can come between.
    platform::LockGuard guard(entry.request_lock);
    forget_listing(entry);
    const int32_t state = exchange(entry, message, length, RequestSpec{kOpFileRequest, true}, timeout);
    if (state == kOpFileReply) {
        entry.op_event.reset();
        // A reply that ended between the test and the reset is caught here.
        if (entry.op_state.load() != kOpIdle) entry.op_event.wait(reply_wait_ms(timeout));
    }
    // The state decides, not the result of the wait: a reply that completes just as the wait runs
    // out still counts as success.
    return entry.op_state.load() == kOpIdle ? TESSEL_OK : TESSEL_E_TIMEOUT;
}

namespace {

class ReplyBufferSink final : public StreamSink {
public:
    explicit ReplyBufferSink(DeviceEntry &entry) : entry_(entry), reply_(listing_reply(entry)) {}
    Kind kind() const override { return Kind::kReplyBuffer; }

    void write(const uint8_t *bytes, size_t length) override {
        reply_.lock.held_by_caller();  // the stream handler writes under the stream lock
        const size_t have = static_cast<size_t>(reply_.length.load());
        // A piece that does not fit is left out whole. The limit is one below the buffer size
        // because finish() writes its terminator at index length.
        if (!reply_.buffer || have + length > static_cast<size_t>(kListBufferBytes - 1)) return;
        std::memcpy(reply_.buffer + have, bytes, length);
        reply_.length.store(static_cast<int32_t>(have + length));
    }

    // Only a complete stream moves op_state to idle. After a broken one it stays at kOpFileReply,
    // and run_file_request returns TESSEL_E_TIMEOUT when its wait ends.
    void finish(DeviceEntry &, bool complete) override {
        reply_.lock.held_by_caller();
        if (reply_.buffer) reply_.buffer[reply_.length.load()] = '\0';
        if (complete) settle_op(entry_, kOpFileReply, kOpIdle);
    }

    bool drop() override { return false; }

private:
    DeviceEntry &entry_;
    ListingReply &reply_;
};

}  // namespace

std::unique_ptr<StreamSink> reply_open(DeviceEntry &entry) {
    ListingReply &reply = listing_reply(entry);
    reply.lock.held_by_caller();  // called by the stream handler, under the stream lock
    // Allocated on the device's first reply and reused by later ones, so length, not the pointer,
    // tells whether there is text to read.
    if (!reply.buffer) reply.buffer = new char[kListBufferBytes]();
    reply.length.store(0);
    reply.cursor = nullptr;
    // Comes after the clearing, so the buffer is already empty when the waiting thread learns that
    // a reply has begun.
    settle_op(entry, kOpFileRequest, kOpFileReply);
    return std::make_unique<ReplyBufferSink>(entry);
}

// Leaves the cursor alone: with length 0, next_entry refuses before it looks at it.
void reply_reset(DeviceEntry &entry) {
    listing_reply(entry).length.store(0);
}

namespace {

// One entry of the reply text, parsed in place. The caller holds request_lock.
int32_t next_entry(DeviceEntry &entry, char *list_buf, int32_t *file_size) {
    ListingReply &reply = listing_reply(entry);
    platform::LockGuard guard(reply.lock);
    char *text = reply.buffer;
    const int32_t length = reply.length.load();
    if (!text || length <= 0) return TESSEL_E_REFUSED;

    ListingCursor cursor;
    // The saved pointers become offsets for the parser. A null cursor means nothing has been read
    // yet, so the default ListingCursor starts at the beginning of the text.
    if (reply.cursor) {
        cursor.started = true;
        cursor.dir = static_cast<size_t>(reply.dir - text);
        cursor.next = static_cast<size_t>(reply.cursor - text);
    }
    ListingEntry found;
    if (!next_listing_entry(text, static_cast<size_t>(length), cursor, found)) {
        // At the end of the listing the text counts as used up, so further calls are refused until
        // a new request fills it.
        reply.length.store(0);
        return TESSEL_E_REFUSED;
    }
    // The directory is saved along with the position, because the next call rebuilds its cursor
    // from both.
    reply.dir = text + cursor.dir;
    reply.cursor = text + cursor.next;
    // Copies the whole path array whatever the path's length, so list_buf must hold at least
    // sizeof found.path bytes.
    std::memcpy(list_buf, found.path, sizeof found.path);
    *file_size = found.size;
    return TESSEL_OK;
}

}  // namespace

}  // namespace nuv

using nuv::DeviceEntry;

extern "C" {

// Used in two steps: a call with is_next 0 fetches the listing and returns no entry, then each
// call with another value hands out one entry until TESSEL_E_REFUSED. Those later calls send
// nothing and ignore timeout.
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_getlist(int32_t dev_id, const char *dev_dir, char *list_buf,
                                                      int32_t *file_size, int32_t is_next, int32_t timeout) {
    DeviceEntry *entry = nuv::find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (is_next == 0) {
        if (!dev_dir) return TESSEL_E_REFUSED;
        return nuv::change_request(*entry, nuv::kFileList, "1," + std::string(dev_dir) + ",", timeout);
    }
    if (!list_buf || !file_size) return TESSEL_E_REFUSED;
    // Answers without waiting for request_lock, which a running request may hold for its whole
    // time-out. next_entry tests the length again under the locks, since it can change in between.
    if (listing_reply(*entry).length.load() == 0) return TESSEL_E_REFUSED;
    nuv::platform::LockGuard guard(entry->request_lock);
    return nuv::next_entry(*entry, list_buf, file_size);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_mkdir(int32_t dev_id, const char *dev_dir, int32_t timeout) {
    DeviceEntry *entry = nuv::find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (!dev_dir) return TESSEL_E_REFUSED;
    return nuv::change_request(*entry, nuv::kFileMkdir, "1," + std::string(dev_dir) + ",", timeout);
}

// Like the other file requests, this discards the listing being read, so a caller that deletes
// what it lists must collect all the paths first.
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_delete(int32_t dev_id, const char *dev_file, int32_t timeout) {
    DeviceEntry *entry = nuv::find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (!dev_file) return TESSEL_E_REFUSED;
    return nuv::change_request(*entry, nuv::kFileDelete, "0," + std::string(dev_file) + ",", timeout);
}

// Both paths share the 1000-character limit with "0," and the comma between them, which leaves 997
// characters for the two together.
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_file_rename(int32_t dev_id, const char *old_path,
                                                     const char *new_path, int32_t timeout) {
    DeviceEntry *entry = nuv::find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (!old_path || !new_path) return TESSEL_E_REFUSED;
    return nuv::change_request(*entry, nuv::kFileRename,
                               "0," + std::string(old_path) + "," + std::string(new_path), timeout);
}

}  // extern "C"
