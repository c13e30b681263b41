// Where a stream channel's bytes go. The stream handler writes each completed
// window to its channel's sink and closes it when the transfer ends or a start
// replaces it; a host thread that gives up on a transfer drops it. Every call
// is made under the device's stream lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
    // The stream handler is done with the sink. complete: the window holding
    // the transfer's last block was written; false when a start replaced a
    // transfer that had already written part of its content.
    virtual void finish(DeviceEntry &entry, bool complete) = 0;
    // A host thread gives up on the transfer: a file is closed without the
    // end-of-transfer steps (true); a sink that is not a file stays bound (false).
    virtual bool drop() = 0;
};

// A local file as a sink; owns the file. After the file is closed by finish,
// on_finish runs with written = every write and the close succeeded.
class FileSink final : public StreamSink {
public:
    using FinishStep = void (*)(DeviceEntry &entry, bool complete, bool written);

    FileSink(FILE *file, Kind kind, FinishStep on_finish) : file_(file), kind_(kind), on_finish_(on_finish) {}
    ~FileSink() override;
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    Kind kind() const override { return kind_; }
    void write(const uint8_t *bytes, size_t length) override;
    void finish(DeviceEntry &entry, bool complete) override;
    bool drop() override;

private:
    FILE *file_;
    const Kind kind_;
    const FinishStep on_finish_;
};

}  // namespace nuv
