/*
 * Builds attendance records, generated or read from a text file, and pushes records and frames
 * from two queues, one item at a time. A record stays at the front of its queue until an
 * acknowledgement with its kind and number comes; tick() repeats it until then, and the
 * acknowledgement sends the next one at once. A frame is handed to the stream sender, whose
 * callback removes it whether it was delivered or refused. Neither queue sends while the link is
 * down.
 */
#include "terminal/pushers.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace nuv::sim {

// Longer text is cut to 1020 bytes without notice. load_records() checks the length first, so an
// overlong line in a file is an error instead.
Record make_record(int32_t device_type, std::string text) {
    Record r;
    if (device_type == 2) {
        r.kind = 0;
        r.sub = 1;
    } else {
        r.kind = 1;
        r.sub = 0;
    }
    if (text.size() > 1020) text.resize(1020);
    r.text = std::move(text);
    return r;
}

std::deque<Record> generate_records(int32_t device_type, uint32_t dev_id, int n, uint64_t seed) {
    // The dev_id is mixed in so that terminals given the same seed still produce different
    // records, while the same pair repeats its own.
    std::mt19937_64 rng(seed ^ (static_cast<uint64_t>(dev_id) << 20));
    std::deque<Record> out;
    int64_t t = civil_to_seconds(CivilTime{2024, 3, 1, 8, 0, 0});
    for (int i = 0; i < n; ++i) {
        // Each record lies 5 to 600 seconds after the one before, so the times rise strictly.
        t += std::uniform_int_distribution<int>(5, 600)(rng);
        int user = std::uniform_int_distribution<int>(1, 5000)(rng);
        out.push_back(make_record(device_type, std::to_string(user) + "," + format_time(seconds_to_civil(t)) +
                                                   "," + (i % 2 ? "out" : "in") + "," +
                                                   std::to_string(dev_id)));
    }
    return out;
}

bool load_records(const std::string &path, int32_t device_type, std::deque<Record> &out, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the records file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            // Only a backslash followed by n is translated; other backslashes stay as they are.
            // The length is checked afterwards, so the pair counts as one character.
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                text.push_back('\n');
                ++i;
            } else {
                text.push_back(line[i]);
            }
        }
        if (text.size() > 1020) {
            error = path + ":" + std::to_string(number) + ": a record holds at most 1020 characters";
            return false;
        }
        out.push_back(make_record(device_type, text));
    }
    return true;
}

void RecordPusher::send_current() {
    const Record &r = queue_.front();
    // Eight header bytes, the text and one closing zero left by the fill: a text of 5 characters
    // makes a message of 14 bytes.
    Bytes m(8 + r.text.size() + 1, 0);
    m[0] = kTypeRecord;
    m[2] = r.kind;
    m[3] = r.sub;
    put32(&m[4], number_);
    std::copy(r.text.begin(), r.text.end(), m.begin() + 8);
    last_send_ = s_.now_ms();
    s_.send(m);
}

void RecordPusher::on_ack(const Reader &m) {
    if (!m.covers(8) || queue_.empty()) return;
    if (m.u8(2) != queue_.front().kind || m.u32(4) != number_) return;  // a late answer to an earlier record
    queue_.pop_front();
    ++number_;
    // The number skips 0 when it wraps: 4294967295 is followed by 1.
    if (number_ == 0) number_ = 1;
    ++delivered_;
    if (!queue_.empty() && s_.linked()) send_current();
}

void RecordPusher::tick(int64_t now) {
    if (queue_.empty() || !s_.linked()) return;
    // Zero means nothing has gone out since the link came up, so the front record is sent without
    // waiting for the retry interval.
    if (last_send_ == 0 || now - last_send_ >= s_.timing.record_retry_ms) send_current();
}

void FramePusher::on_link() {
    // A frame cut off by the end of a link starts again with its start.
    if (sending_) {
        // The frame is still at the front of the queue, so clearing the flag lets the next tick()
        // start it again.
        sending_ = false;
        stream_.cancel(1);
    }
}

void FramePusher::tick(int64_t) {
    if (sending_ || queue_.empty() || !s_.linked()) return;
    sending_ = true;
    stream_.start(1, queue_.front().name, queue_.front().data, true, [this](bool ok) {
        sending_ = false;
        // add() appends at the back and sending_ blocks a second start, so the front is still the
        // frame that was sent. Its name must be read before the pop.
        if (s_.note) s_.note(std::string(ok ? "frame delivered: " : "frame refused: ") + queue_.front().name);
        if (ok) ++delivered_;
        queue_.pop_front();
    });
}

}  // namespace nuv::sim
