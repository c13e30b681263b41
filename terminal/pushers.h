// What a terminal pushes on its own: attendance records (type 12), one at a
// time and repeated until the host acknowledges it, and frames on channel 1
// of the upload stream, whose start waits for the host's release.
#pragma once

#include <deque>
#include <string>

#include "terminal/services.h"
#include "terminal/stream_sender.h"

namespace nuv::sim {

struct Record {
    uint8_t kind = 1;
    uint8_t sub = 0;
    std::string text;
};

// The records a terminal of this device type delivers (others the host drops).
Record make_record(int32_t device_type, std::string text);
// n generated records "user,yyyy-mm-dd hh:mm:ss,in" from a seeded generator.
std::deque<Record> generate_records(int32_t device_type, uint32_t dev_id, int n, uint64_t seed);
// One record per line; "\n" in a line stands for a line feed inside the record.
bool load_records(const std::string &path, int32_t device_type, std::deque<Record> &out, std::string &error);

class RecordPusher {
  public:
    explicit RecordPusher(Services &services) : s_(services) {}
    void add(Record r) { queue_.push_back(std::move(r)); }
    void on_ack(const Reader &m);
    void tick(int64_t now);
    void on_link() { last_send_ = 0; }
    int32_t held() const { return static_cast<int32_t>(queue_.size()); }
    uint64_t delivered() const { return delivered_; }
    uint32_t next_number() const { return number_; }

  private:
    void send_current();
    Services &s_;
    std::deque<Record> queue_;
    uint32_t number_ = 1;  // number of the record at the front of the queue
    int64_t last_send_ = 0;
    uint64_t delivered_ = 0;
};

struct Frame {
    std::string name;  // "text:first/second/third"
    Bytes data;
};

class FramePusher {
  public:
    FramePusher(Services &services, StreamSender &stream) : s_(services), stream_(stream) {}
    void add(Frame f) { queue_.push_back(std::move(f)); }
    void tick(int64_t now);
    void on_link();
    int32_t held() const { return static_cast<int32_t>(queue_.size()); }
    uint64_t delivered() const { return delivered_; }

  private:
    Services &s_;
    StreamSender &stream_;
    std::deque<Frame> queue_;
    bool sending_ = false;
    uint64_t delivered_ = 0;
};

}  // namespace nuv::sim
