// Frame capture and autosave: the sink of upload-stream channel 1 and the
// three frame exports.
//
// Collecting: a frame's start is parked (the inbox ready, its name in info)
// and left unanswered, channel 1 quiet. Tessel_get_frame opens the host's
// file, binds it as channel 1's sink and sends the release acknowledgement the
// terminal has been waiting for; the terminal then sends the frame. Autosave:
// each start opens "<dir>/<dev_id>/<folder>/<file>.pupt" at once, and the
// finished file is moved to its final name without replacing one that exists.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "NUV_link_api.h"
#include "core/dispatch.h"
#include "core/request.h"
#include "core/runtime.h"
#include "core/text.h"
#include "push/frame_capture.h"
#include "push/frame_name.h"
#include "push/frame_sink.h"
#include "push/push_state.h"
#include "push/upload_stream.h"

#include "core/online.h"
#include "push/frame_inbox.h"
#include "push/stream_channels.h"

namespace nuv {
namespace {

constexpr int kFrameChannel = 1;
constexpr int32_t kFrameDeviceType = 1;
constexpr size_t kMaxDirChars = 215;
constexpr size_t kMaxNameChars = 253;
constexpr char kTempSuffix[] = ".pupt";

// Values of FrameInbox::host_file.
enum FrameHostFile : int32_t {
    kHostNone = 0,       // channel 1's sink, if any, is not a host's file
    kHostReceiving = 1,  // the file of the running Tessel_get_frame is channel 1's sink
    kHostComplete = 2,   // that file received the whole frame and was closed
};

// The inbox's reader_busy as a scope: one Tessel_get_frame per device entry.
class FrameReaderClaim {
public:
    explicit FrameReaderClaim(DeviceEntry &entry)
        : entry_(entry), owned_(frame_inbox(entry).reader_busy.exchange(1) == 0) {}
    ~FrameReaderClaim() {
        if (owned_) frame_inbox(entry_).reader_busy.store(0);
    }
    FrameReaderClaim(const FrameReaderClaim &) = delete;
    FrameReaderClaim &operator=(const FrameReaderClaim &) = delete;
    explicit operator bool() const { return owned_; }

private:
    DeviceEntry &entry_;
    bool owned_;
};

// True, with the directory, while autosave is on.
bool autosave_dir_if_on(std::string &dir) {
    FrameCapture &capture = frame_capture(runtime());
    platform::LockGuard guard(capture.autosave_lock);
    if (capture.autosave_on.load() == 0) return false;
    dir = capture.autosave_dir;
    return true;
}

// Opens the temporary file of an autosaved frame. A name that cannot be split
// is refused (code 3 unless channel 1 is quiet); a file that cannot be created
// makes the channel quiet, so the terminal repeats the start later.
FILE *open_autosave_file(DeviceEntry &entry, std::string_view name, const std::string &dir) {
    const std::optional<FrameNameParts> parts = split_frame_name(name);
    if (!parts) return nullptr;
    const std::string final_path = autosave_file_path(dir, entry.dev_id, *parts);
    const std::string temp_path = final_path + kTempSuffix;
    FILE *file = nullptr;
    if (temp_path.size() < static_cast<size_t>(kPathBytes)) {
        file = std::fopen(temp_path.c_str(), "wb");
        if (!file) {
            make_directories(temp_path, true);
            file = std::fopen(temp_path.c_str(), "wb");
        }
    }
    if (!file) {
        StreamChannels &channels = stream_channels(entry);
        channels.lock.held_by_caller();  // frame sink open runs under the stream lock
        channels.quiet[kFrameChannel] = 1;
        return nullptr;
    }
    FrameInbox &inbox = frame_inbox(entry);
    inbox.stream_lock.held_by_caller();  // frame sink open runs under the stream lock
    copy_text(inbox.autosave_path, sizeof inbox.autosave_path, final_path.c_str());
    return file;
}

// Parks a frame's start for the host. Always refuses the start silently: the
// answer is the release acknowledgement of Tessel_get_frame.
void park_frame(DeviceEntry &entry, std::string_view name) {
    FrameInbox &inbox = frame_inbox(entry);
    StreamChannels &channels = stream_channels(entry);
    channels.lock.held_by_caller();  // frame sink open runs under the stream lock
    channels.quiet[kFrameChannel] = 1;
    if (inbox.ready.load() == 1) return;  // one parked at a time; its name stays
    platform::LockGuard guard(inbox.lock);
    const size_t n = name.size() < kMaxNameChars ? name.size() : kMaxNameChars;
    std::memcpy(inbox.info, name.data(), n);
    inbox.info[n] = '\0';
    if (inbox.ready.load() == 0) {
        inbox.ready.store(1);
        frame_capture(runtime()).ready.add(entry);
        inbox.event.set();
        runtime().frame_event_any.set();
    }
}

// Gives up on a frame transfer that stalled. The pause holds back stream
// handlers while the host's file is closed; a transfer that ended meanwhile
// (complete, or replaced by a new start) is left as it is.
void abandon_host_file(DeviceEntry &entry) {
    FrameInbox &inbox = frame_inbox(entry);
    with_dispatch_paused([&entry, &inbox] {
        StreamChannels &channels = stream_channels(entry);
        platform::LockGuard guard(channels.lock);
        if (inbox.host_file.load() != kHostReceiving) return;
        drop_stream_file(entry, kFrameChannel);
        inbox.host_file.store(kHostNone);
        // Blocks of the abandoned attempt are answered with code 4: the
        // terminal starts the frame again and waits for the next release.
        channels.started[kFrameChannel] = 0;
    });
}

// Releases the parked frame into pic_path and waits while windows keep
// arriving, at least one per wait_ms.
int32_t collect_frame(DeviceEntry &entry, char *info_buf, const char *pic_path, int32_t wait_ms) {
    FrameInbox &inbox = frame_inbox(entry);
    FILE *file = std::fopen(pic_path, "wb");
    if (!file) return TESSEL_E_REFUSED;
    bool bound = false;
    {
        platform::LockGuard stream_guard(stream_lock(entry));
        // A sink still open on channel 1 belongs to an autosaved frame that
        // began before autosave was switched off; it is not taken over.
        bound = bind_stream_file(entry, kFrameChannel, file);
        if (bound) {
            inbox.host_file.store(kHostReceiving);
            platform::LockGuard info_guard(inbox.lock);
            copy_text(info_buf, TESSEL_INFO_TEXT_SIZE, inbox.info);
        }
    }
    if (!bound) {
        std::fclose(file);
        platform::remove_file(pic_path);
        return TESSEL_E_REFUSED;
    }

    inbox.event.reset();
    send_stream_ack(entry, kFrameChannel, kAckNextOffset, 0,
                    static_cast<uint16_t>(stream_channels(entry).token.load()));
    int32_t remembered = -1;  // an offset no transfer has
    while (inbox.host_file.load() == kHostReceiving) {
        const int32_t offset = stream_channels(entry).offset[kFrameChannel].load();
        if (offset == remembered) break;
        remembered = offset;
        inbox.event.wait(wait_ms);
    }
    if (inbox.host_file.load() == kHostReceiving) abandon_host_file(entry);
    // Only this call moves the state away from complete, so the exchange
    // cannot race with the stream handler.
    if (inbox.host_file.exchange(kHostNone) == kHostComplete) return TESSEL_OK;
    // Stalled, or the terminal started the frame over; it stays parked.
    platform::remove_file(pic_path);
    return TESSEL_E_TIMEOUT;
}

bool eligible(const DeviceEntry &entry) {
    const FrameInbox *inbox = entry.frame_inbox.peek();
    return entry.dev_id != 0 && inbox && inbox->ready.load() == 1 && is_online(entry);
}

}  // namespace

FILE *frame_sink_open(DeviceEntry &entry, std::string_view name) {
    std::string dir;
    if (autosave_dir_if_on(dir)) return open_autosave_file(entry, name, dir);
    park_frame(entry, name);
    return nullptr;
}

void frame_sink_finish(DeviceEntry &entry, bool complete) {
    FrameInbox &inbox = frame_inbox(entry);
    inbox.stream_lock.held_by_caller();  // the stream handler closes its sinks under it
    if (inbox.host_file.load() == kHostReceiving)
        inbox.host_file.store(complete ? kHostComplete : kHostNone);
    if (inbox.autosave_path[0] != '\0') {
        const std::string final_path = inbox.autosave_path;
        const std::string temp_path = final_path + kTempSuffix;
        if (complete) {
            // Never replaces: when the final name exists the frame stays
            // under its temporary name. Not reported.
            (void)platform::move_no_replace(temp_path, final_path);
        } else {
            platform::remove_file(temp_path);  // a start replaced it midway
        }
        inbox.autosave_path[0] = '\0';
    }
    // A frame replaced midway is not done: it stays parked for the host.
    if (complete && inbox.ready.exchange(0) == 1) frame_capture(runtime()).ready.remove(entry);
    inbox.event.set();
}

int32_t get_frame(int32_t dev_id, char *info_buf, const char *pic_path, int32_t timeout) {
    if (frame_capture(runtime()).autosave_on.load() != 0) return TESSEL_E_STATE;
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    if (entry->device_type.load() != kFrameDeviceType) return TESSEL_E_STATE;
    if (!info_buf || !pic_path || !*pic_path) return TESSEL_E_REFUSED;
    FrameReaderClaim reader(*entry);
    if (!reader) return TESSEL_E_REFUSED;
    // A negative time-out waits 0 ms: it must not hang the caller.
    const int32_t wait_ms = timeout < 0 ? 0 : timeout;
    if (wait_ms == 0 && frame_inbox(*entry).ready.load() == 0) return TESSEL_E_TIMEOUT;

    for (bool waited = false;; waited = true) {
        if (frame_inbox(*entry).ready.load() == 1) return collect_frame(*entry, info_buf, pic_path, wait_ms);
        // Reset before the second look, so a frame parked from here on wakes the wait.
        frame_inbox(*entry).event.reset();
        if (waited) return TESSEL_E_TIMEOUT;
        if (frame_inbox(*entry).ready.load() == 0) frame_inbox(*entry).event.wait(wait_ms);
    }
}

int32_t select_frame(int32_t *dev_id, int32_t timeout) {
    if (!dev_id) return TESSEL_E_REFUSED;
    *dev_id = 0;
    Runtime &rt = runtime();
    FrameCapture &capture = frame_capture(rt);
    platform::LockGuard guard(capture.select_lock);
    DeviceEntry *found = select_ready(rt.table, capture.ready, capture.cursor, rt.frame_event_any, timeout, 0, eligible);
    if (!found) return TESSEL_E_TIMEOUT;
    *dev_id = static_cast<int32_t>(found->dev_id);
    return TESSEL_OK;
}

int32_t autosave_frame(int32_t is_start, const char *save_dir) {
    FrameCapture &capture = frame_capture(runtime());
    platform::LockGuard call_guard(capture.autosave_call_lock);
    {
        platform::LockGuard guard(capture.autosave_lock);
        capture.autosave_on.store(0);
    }
    if (is_start == 0 || !save_dir) return TESSEL_OK;
    const size_t length = bounded_length(save_dir, kMaxDirChars + 1);
    if (length > kMaxDirChars) return TESSEL_E_REFUSED;
    if (std::memchr(save_dir, platform::kOtherSlash, length)) return TESSEL_E_REFUSED;
    std::string dir(save_dir, length);
    if (!dir.empty() && dir.back() == platform::kPathSeparator) dir.pop_back();
    {
        platform::LockGuard guard(capture.autosave_lock);
        copy_text(capture.autosave_dir, sizeof capture.autosave_dir, dir.c_str());
    }
    // Failures are not reported: the open of the first frame fails instead.
    make_directories(dir, false);
    {
        platform::LockGuard guard(capture.autosave_lock);
        capture.autosave_on.store(1);
    }
    return TESSEL_OK;
}

std::string autosave_directory() {
    FrameCapture &capture = frame_capture(runtime());
    platform::LockGuard guard(capture.autosave_lock);
    return capture.autosave_dir;
}

}  // namespace nuv

extern "C" {
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_get_frame(int32_t dev_id, char *info_buf, const char *pic_path,
                                                   int32_t timeout) {
    return nuv::get_frame(dev_id, info_buf, pic_path, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_select_frame(int32_t *dev_id, int32_t timeout) {
    return nuv::select_frame(dev_id, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_autosave_frame(int32_t is_start, const char *save_dir) {
    return nuv::autosave_frame(is_start, save_dir);
}
}
