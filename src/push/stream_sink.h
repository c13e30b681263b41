// Where a stream channel's bytes go. The stream handler writes each completed
// window to its channel's sink and closes it when the transfer ends or a start
// replaces it; a host thread that gives up on a transfer drops it. Every call
// is made under the device's stream lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/device_entry.h"

namespace nuv {

class StreamSink {
public:
    enum class Kind { kReplyBuffer, kDownloadFile, kFrameFile, kPlainFile };

    virtual ~StreamSink() = default;
    virtual Kind kind() const = 0;
    // One block of a completed window, in slot order. A failure is not reported
    // to the terminal; the transfer goes on as it drives it.
    virtual void write(const uint8_t *bytes, size_t length) = 0;
    // The window's blocks are all written: whatever the sink kept back goes
    // where it belongs now, before the window is acknowledged, so a terminal
    // told "written" never meets a file that lacks those bytes.
    virtual void end_window() {}
    // The stream handler is done with the sink. complete: the window holding
    // the transfer's last block was written; false when a start replaced a
    // transfer that had already written part of its content.
    virtual void finish(DeviceEntry &entry, bool complete) = 0;
    // A host thread gives up on the transfer: a file is closed without the
    // end-of-transfer steps (true); a sink that is not a file stays bound (false).
    virtual bool drop() = 0;
};

// A local file as a sink; owns the file. After the file is closed by finish,
// on_finish runs with written = every write and the close succeeded. The
// file's buffer holds a whole window, so each window reaches the file in one
// write, at its end.
class FileSink final : public StreamSink {
public:
    using FinishStep = void (*)(DeviceEntry &entry, bool complete, bool written);
    // More than a window of ten 1100-byte blocks.
    static constexpr size_t kBufferBytes = 16384;

    FileSink(FILE *file, Kind kind, FinishStep on_finish);
    ~FileSink() override;
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    Kind kind() const override { return kind_; }
    void write(const uint8_t *bytes, size_t length) override;
    void end_window() override;
    void finish(DeviceEntry &entry, bool complete) override;
    bool drop() override;

private:
    // The stream's buffer: used until fclose, which every path makes before it is freed.
    std::unique_ptr<char[]> buffer_;
    FILE *file_;
    const Kind kind_;
    const FinishStep on_finish_;
};

}  // namespace nuv
