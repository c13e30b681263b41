#include "push/stream_sink.h"

namespace nuv {

FileSink::FileSink(FILE *file, Kind kind, FinishStep on_finish)
    : buffer_(new char[kBufferBytes]), file_(file), kind_(kind), on_finish_(on_finish) {
    // Nothing was read or written through the stream yet, as setvbuf requires.
    // Refused, the stream keeps its own buffer, which is only smaller.
    if (file_) (void)std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
}

FileSink::~FileSink() {
    if (file_) std::fclose(file_);
}

void FileSink::write(const uint8_t *bytes, size_t length) {
    if (file_) (void)std::fwrite(bytes, 1, length, file_);
}

void FileSink::end_window() {
    // A failure stays in the stream's error flag, which finish reports.
    if (file_) (void)std::fflush(file_);
}

void FileSink::finish(DeviceEntry &entry, bool complete) {
    if (!file_) return;
    const bool written = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (on_finish_) on_finish_(entry, complete, written && closed);
}

bool FileSink::drop() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    return true;
}

}  // namespace nuv
