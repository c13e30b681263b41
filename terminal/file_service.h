// The terminal's side of the file requests (type 11): listing, mkdir, delete,
// rename and download, answered on channel 0 of the upload stream ("*M" for
// the text replies, "*W" for a file). A refused request (a path outside the
// sandbox, a missing file) gets no reply: that is how the host recognises it.
// The host's local path in a download request is never used.
#pragma once

#include <string>

#include "terminal/sandbox.h"
#include "terminal/services.h"
#include "terminal/stream_sender.h"

namespace nuv::sim {

class FileService {
  public:
    FileService(Services &services, FileSandbox &sandbox, StreamSender &stream)
        : s_(services), fs_(sandbox), stream_(stream) {}
    void on_request(const Reader &m);
    void on_link() { last_request_ = 0; }
    uint64_t refused() const { return refused_; }

  private:
    void refuse(const std::string &why);
    Services &s_;
    FileSandbox &fs_;
    StreamSender &stream_;
    uint32_t last_request_ = 0;
    uint64_t refused_ = 0;
};

}  // namespace nuv::sim
