// The terminal's side of the two pull transfers: an upload of a file to a
// device path (type 14) and a firmware image (type 4). The terminal asks for
// the next offset, one chunk at a time, and repeats a pull until answered,
// after the measured round trip.
// An upload is stored in the sandbox at its device path; a firmware image is
// kept only when its size and byte sum match the announcement.
#pragma once

#include <string>

#include "terminal/sandbox.h"
#include "terminal/services.h"

namespace nuv::sim {

struct PullResult {
    bool firmware = false;
    std::string device_path;  // uploads; firmware images go to kFirmwarePath
    uint32_t size = 0;
    bool ok = false;
};

class Puller {
  public:
    static constexpr const char *kFirmwarePath = "/firmware/update.bin";
    Puller(Services &services, FileSandbox &sandbox, uint8_t type)
        : s_(services), fs_(sandbox), type_(type) {}

    void on_message(const Reader &m);  // host messages of this puller's type
    void tick(int64_t now);
    void on_link() { last_request_ = 0; }
    bool busy() const { return active_; }
    const std::vector<PullResult> &results() const { return results_; }

  private:
    void pull(bool repeat);
    void finish(bool ok);

    Services &s_;
    FileSandbox &fs_;
    const uint8_t type_;
    bool active_ = false;
    uint32_t last_request_ = 0;  // request number of the upload taken last (uploads)
    std::string path_;
    uint32_t size_ = 0, sum_ = 0;  // announced (firmware)
    Bytes data_;
    RetransmitTimer timer_;
    int tries_ = 0;
    int chunks_ = 0;
    std::vector<PullResult> results_;
};

}  // namespace nuv::sim
